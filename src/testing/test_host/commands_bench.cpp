// Round trips of one command call: a quick (spot) command and a task command,
// straight through the command table, and through the loopback test host
// (HTTP on 127.0.0.1, the bridge's message handling, the UI thread, the
// runtime) as the page's calls travel there.

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <benchmark/benchmark.h>

#include "base/log.h"
#include "host/app.h"
#include "host/event_bus.h"
#include "lib/command_names.h"
#include "lib/commands.h"
#include "testing/fake_desktop.h"
#include "testing/temp_dir.h"
#include "testing/test_app.h"
#include "testing/test_host/test_host.h"

namespace {

// A spot command that reads a store, and a task command whose operation has
// nothing to wait for, so the figures are the table's and the transport's.
constexpr std::string_view QUICK = lib::command_names::GET_CONFIG;
constexpr std::string_view TASK = lib::command_names::VERIFY_SIDECAR_INTEGRITY;

void dispatch(benchmark::State& state, std::string_view command) {
  (void)base::log::set_filter("warn");
  testing_support::TestApp test_app;
  testing_support::FakeDesktop desktop;
  host::EventBus events;
  host::App app(desktop, events, test_app.handle());
  const host::bridge::Payload payload;
  for (auto _ : state) {
    std::promise<Result<std::string>> reply;
    std::future<Result<std::string>> answer = reply.get_future();
    lib::dispatch_command(app, command, payload,
                          [&reply](Result<std::string> text) { reply.set_value(std::move(text)); });
    Result<std::string> text = answer.get();
    if (!text) state.SkipWithError(text.error().message.c_str());
    benchmark::DoNotOptimize(text);
  }
}

void BM_DispatchQuickCommand(benchmark::State& state) { dispatch(state, QUICK); }
void BM_DispatchTaskCommand(benchmark::State& state) { dispatch(state, TASK); }

// One test host for the process: it runs until the program ends.
testing_support::TestHost& test_host() {
  static testing_support::TempDir* dir = new testing_support::TempDir();
  static testing_support::TestHost* host = [] {
    (void)base::log::set_filter("warn");
    auto* created = new testing_support::TestHost(dir->path() / "data");
    std::thread([created] { created->run(); }).detach();
    return created;
  }();
  return *host;
}

// POSTs one bridge message and returns the response's body.
Result<std::string> post_call(asio::io_context& io, const asio::ip::tcp::endpoint& endpoint,
                              const std::string& request) {
  asio::ip::tcp::socket socket(io);
  asio::error_code error;
  socket.connect(endpoint, error);
  if (!error) asio::write(socket, asio::buffer(request), error);
  if (error) return Error{error.message()};
  std::string response;
  asio::read(socket, asio::dynamic_buffer(response), error);
  if (error && error != asio::error::eof) return Error{error.message()};
  const std::size_t body = response.find("\r\n\r\n");
  if (response.rfind("HTTP/1.1 200", 0) != 0 || body == std::string::npos) {
    return Error{"unexpected response: " + response.substr(0, 80)};
  }
  return response.substr(body + 4);
}

void through_test_host(benchmark::State& state, std::string_view command) {
  testing_support::TestHost& host = test_host();
  const std::string origin = host.origin();
  const std::uint16_t port =
      static_cast<std::uint16_t>(std::stoi(origin.substr(origin.rfind(':') + 1)));
  const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  const std::string body =
      R"({"kind":"invoke","command":")" + std::string(command) + R"(","args":{}})";
  const std::string request =
      "POST /__tessal/call HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nX-Tessal-Token: " + host.token() +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  asio::io_context io;
  for (auto _ : state) {
    Result<std::string> reply = post_call(io, endpoint, request);
    if (!reply || reply->rfind(R"({"ok":)", 0) != 0) {
      state.SkipWithError(reply ? reply->c_str() : reply.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(reply);
  }
}

void BM_TestHostQuickCommand(benchmark::State& state) { through_test_host(state, QUICK); }
void BM_TestHostTaskCommand(benchmark::State& state) { through_test_host(state, TASK); }

BENCHMARK(BM_DispatchQuickCommand)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DispatchTaskCommand)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TestHostQuickCommand)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_TestHostTaskCommand)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
