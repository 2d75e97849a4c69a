// A stand-in for the sing-box engine, built for tests only. It speaks the
// engine's command line and nothing more:
//
//   sing-box check -c FILE   checks FILE with the structural checker of
//                            engine documents; exit 0, or 1 with the problems
//                            the engine's own check finds
//   sing-box run -c FILE     refuses, as the engine's run does, what it finds
//                            only when it starts the parts (names of other
//                            parts, a busy or bad port), then serves FILE's
//                            inbounds and controller API until
//                            it is killed; FILE "NUL" or an empty file runs
//                            with nothing to serve
//   sing-box version
//
// Tests script the rest through TESSAL_STANDIN_SCRIPT (script.h).

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly in some
// frames and reports a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/json.h"
#include "base/utf8.h"
#include "controller.h"
#include "engine.h"
#include "engine_log.h"
#include "platform/paths.h"
#include "relay.h"
#include "script.h"
#include "testing/singbox_schema.h"

namespace singbox_standin {
namespace {

constexpr auto NO_THROW = asio::experimental::as_tuple(asio::use_awaitable);

[[noreturn]] void finish(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

[[noreturn]] void fail(std::string_view message, int code = 1) {
  EngineLog::fatal(message);
  finish(code);
}

bool is_null_device(const std::string& path) {
  if (path.size() != 3) return false;
  const auto lower = [](char c) { return static_cast<char>(c | 0x20); };
  return lower(path[0]) == 'n' && lower(path[1]) == 'u' && lower(path[2]) == 'l';
}

using testing_support::EngineStage;

// The document's problems that stop the engine at `stage`, joined with "; ";
// empty when there are none.
std::string joined_problems(const base::json::Value& document, EngineStage stage) {
  std::string joined;
  for (const auto& problem : testing_support::check_singbox_config_staged(document)) {
    if (problem.stage != stage) continue;
    if (!joined.empty()) joined += "; ";
    joined += problem.text;
  }
  return joined;
}

// The document in `path`, or nothing for the null device and an empty file.
// As the engine's own reading: the problems its `check` finds end the run;
// those it finds only when it starts the parts are left to `run`.
std::optional<base::json::Value> read_document(const std::string& path) {
  if (is_null_device(path)) return std::nullopt;
  std::ifstream file(base::utf8::to_path(path), std::ios::binary);
  if (!file) {
    std::error_code ignored;
    const char* reason = std::filesystem::exists(base::utf8::to_path(path), ignored)
                             ? "permission denied"
                             : "no such file or directory";
    fail(fmt::format("read config at {}: open {}: {}", path, path, reason));
  }
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return std::nullopt;
  auto document = base::json::parse(text);
  if (!document) fail(fmt::format("decode config at {}: {}", path, document.error().message));
  if (const std::string problems = joined_problems(*document, EngineStage::Check);
      !problems.empty()) {
    fail(fmt::format("decode config at {}: {}", path, problems));
  }
  return std::move(*document);
}

Script load_script_or_fail() {
  auto script = load_script();
  if (!script) fail(fmt::format("read {}: {}", SCRIPT_ENV_VAR, script.error().message), 2);
  return std::move(*script);
}

int check(const std::string& path) {
  const Script script = load_script_or_fail();
  if (script.check_error) {
    EngineLog::raw(*script.check_error);
    finish(1);
  }
  read_document(path);
  return 0;
}

asio::awaitable<void> pause(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(NO_THROW);
}

asio::awaitable<void> start_engine(asio::io_context& context, Engine& engine, Inbounds& inbounds,
                                   std::optional<ControllerApi>& controller) {
  const auto started = std::chrono::steady_clock::now();
  if (engine.script().listen_delay.count() > 0) co_await pause(engine.script().listen_delay);
  if (auto listening = inbounds.listen(); !listening) {
    fail("start service: " + listening.error().message);
  }
  if (engine.config().controller) {
    controller.emplace(context, engine);
    if (auto listening = controller->listen(); !listening) {
      fail("start service: " + listening.error().message);
    }
  }
  inbounds.serve();
  if (controller) controller->serve();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  engine.log().write(LogLevel::Info, fmt::format("sing-box started ({:.2f}s)", seconds));

  for (const ScriptedLine& line : engine.script().stderr_lines) {
    if (line.after.count() == 0) {
      EngineLog::raw(line.text);
      continue;
    }
    asio::co_spawn(
        context,
        [text = line.text, after = line.after]() -> asio::awaitable<void> {
          co_await pause(after);
          EngineLog::raw(text);
        },
        asio::detached);
  }
}

int run(const std::string& path) {
  Script script = load_script_or_fail();
  asio::io_context context;
  asio::steady_timer exit_timer(context);
  if (script.exit_after) {
    exit_timer.expires_after(*script.exit_after);
    exit_timer.async_wait([code = script.exit_code](const asio::error_code&) { finish(code); });
  }
  if (script.exit_when_file) {
    asio::co_spawn(
        context,
        [file = base::utf8::to_path(*script.exit_when_file),
         code = script.exit_code]() -> asio::awaitable<void> {
          for (std::error_code error; !std::filesystem::exists(file, error);) {
            co_await pause(std::chrono::milliseconds(5));
          }
          finish(code);
        },
        asio::detached);
  }
  EngineConfig config;
  if (const auto document = read_document(path)) {
    if (const std::string problems = joined_problems(*document, EngineStage::Run);
        !problems.empty()) {
      fail("start service: " + problems);
    }
    auto read = read_engine_config(*document);
    if (!read) fail("create service: " + read.error().message);
    config = std::move(*read);
  }
  Engine engine(std::move(config), std::move(script));
  Inbounds inbounds(context, engine);
  std::optional<ControllerApi> controller;
  asio::co_spawn(context, start_engine(context, engine, inbounds, controller), asio::detached);
  // Nothing ends the run but a kill or the scripted exit; the guard keeps an
  // engine with nothing to serve running too.
  auto guard = asio::make_work_guard(context);
  context.run();
  return 0;
}

int usage() {
  std::fputs("Usage: sing-box check -c FILE | run -c FILE | version\n", stderr);
  return 1;
}

}  // namespace
}  // namespace singbox_standin

int main(int argc, char** argv) {
  using namespace singbox_standin;
#if defined(_WIN32)
  // Lines end in a bare line feed, as the engine writes them on every system.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  const std::vector<std::string> args = platform::own_arguments(argc, argv);
  if (args.size() == 1 && args[0] == "version") {
    std::puts("sing-box version 1.12.0 (stand-in)");
    return 0;
  }
  if (args.size() != 3 || (args[1] != "-c" && args[1] != "--config")) return usage();
  if (args[0] == "check") return check(args[2]);
  if (args[0] == "run") return run(args[2]);
  return usage();
}
