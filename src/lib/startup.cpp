/*
 * Carries the program from its command line to a running application, or to an early exit. run()
 * opens the log, takes the single-instance guard, settles administrator rights for TUN mode,
 * clears leftovers, and then lends the guard to run_application, whose exit code it returns. The
 * data directory found at the start decides both where the log goes and which config.json is read.
 * run_helper_mode has to be asked before run(), which does not look for its switch. make_services
 * stands apart from that sequence and bundles the platform implementations into one shared object.
 */
#include "lib/startup.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "base/json.h"
#include "base/log.h"
#include "base/utf8.h"
#include "core/engine/baked_digests.h"
#include "host/app_config.h"
#include "lib/build_info.h"
#include "platform/adapters.h"
#include "platform/elevation.h"
#include "platform/http_client.h"
#include "platform/internet_settings.h"
#include "platform/net_tables.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/resolver.h"
#include "platform/tun_mode.h"

namespace lib::startup {
namespace {

constexpr std::string_view LOG_TARGET = "tessal_lib::lib::startup";
// The literal Z holds only because install_logger sets this pattern with UTC time; spdlog uses
// local time by default.
constexpr const char* LINE_PATTERN = "[%Y-%m-%dT%H:%M:%S.%eZ %l %v";

void install_logger(spdlog::sink_ptr sink) {
  auto logger = std::make_shared<spdlog::logger>("tessal", std::move(sink));
  logger->set_level(spdlog::level::trace);  // base::log filters first.
  logger->set_pattern(LINE_PATTERN, spdlog::pattern_time_type::utc);
  logger->flush_on(spdlog::level::trace);  // every line reaches the file at once
  spdlog::set_default_logger(logger);
}

}  // namespace

Result<std::shared_ptr<const base::Services>> make_services(
    base::runtime::Runtime& runtime, const std::filesystem::path& data_dir,
    std::shared_ptr<platform::Elevation> elevation) {
  // Made first because it is the one part whose failure stops the function; nothing else has been
  // built by then.
  Result<std::shared_ptr<platform::Resolver>> resolver = platform::make_system_resolver();
  if (!resolver) return Error{"starting the name resolver: " + resolver.error().message};
  std::shared_ptr<platform::ProcessLauncher> launcher = platform::make_process_launcher();
  // Has to come before launcher is moved into the parts below, which leaves the local pointer
  // null.
  std::shared_ptr<platform::ToolRunner> tools = platform::make_tool_runner(*launcher);
  // The engine ships beside the executable; the program has no resource
  // folder of its own.
  base::ShippedFiles shipped{.singbox_sha256 = std::string(core::baked_digests::SINGBOX_SHA256)};
  // An unknown executable path is not an error: executable_dir keeps its default and the services
  // are still built.
  if (Result<std::filesystem::path> exe = platform::current_exe(); exe) {
    shipped.executable_dir = exe->parent_path();
  }
  // The runtime is passed as a plain address, so the caller's object has to outlive its use
  // through the services.
  return std::make_shared<const base::Services>(
      base::Services::Parts{.runtime = &runtime,
                            .http_client_factory = [] { return platform::make_http_client(); },
                            .resolver = std::move(*resolver),
                            .process_launcher = std::move(launcher),
                            .tool_runner = std::move(tools),
                            .proxy_settings = platform::make_internet_settings_store(
                                platform::default_internet_settings_location(data_dir)),
                            .elevation = std::move(elevation),
                            .net_tables = platform::make_net_tables(),
                            .network_adapters = platform::make_network_adapters(),
                            .shipped_files = std::move(shipped)});
}

// Works digit by digit in 64 bits: "+42" loses its sign, then goes 4, 4 * 10 + 2 = 42. A second
// "+", a space or a minus sign fails the digit test, and a lone "+" is empty once stripped.
std::optional<std::uint32_t> parse_helper_pid(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Ten characters are enough for 4294967295 and keep the sum far from 64-bit overflow. Leading
  // zeros count towards the length, so eleven characters are refused even when the number is
  // small.
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // Ten digits can still be too large: 4294967296 would become 0 in the cast below.
  if (value > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::optional<int> run_helper_mode(const std::vector<std::string>& args,
                                   const std::function<int(std::uint32_t pid)>& send_ctrl_break) {
  // The switch counts only as the first argument after the program path; anywhere else, normal
  // start-up goes on.
  if (args.size() < 2 || args[1] != HELPER_SWITCH) return std::nullopt;
  if (args.size() < 3) return 2;
  std::optional<std::uint32_t> pid = parse_helper_pid(args[2]);
  if (!pid) return 2;
  return send_ctrl_break(*pid);
}

// Drops the reason for a failure. Without a directory, set_up_logging uses standard output and
// tun_mode_counts_as_on answers true.
std::optional<std::filesystem::path> resolve_app_data_dir() {
  auto dir = platform::app_data_dir(host::app_config::IDENTIFIER);
  if (!dir) return std::nullopt;
  return *dir;
}

LogDestination set_up_logging(const std::optional<std::filesystem::path>& dir) {
  if (dir) {
    std::error_code error;
    std::filesystem::create_directories(*dir, error);  // opening the file decides
    const std::filesystem::path file = *dir / base::utf8::to_path(LOG_FILE);
    // Overwrites any error left by create_directories. A missing file sets error, and the size
    // returned is then the largest possible value, so the test of error below is what prevents a
    // pointless rename.
    const std::uintmax_t size = std::filesystem::file_size(file, error);
    if (!error && size > LOG_ROTATE_BYTES) {
      // Done before the sink opens the file, so new lines start a fresh log. The rename replaces
      // an earlier old log, so only one is kept.
      std::filesystem::rename(file, *dir / base::utf8::to_path(OLD_LOG_FILE),
                              error);  // a failure keeps the file
    }
    try {
      // The false means append, so a log below the limit continues across starts. The sink's
      // constructor throws when the file cannot be opened, before install_logger has changed
      // anything.
      install_logger(std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.native(), false));
      return LogDestination::File;
    } catch (const spdlog::spdlog_ex&) {
      // Standard output below.
    }
  }
  install_logger(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  // Replaces the filter that run() loaded from the environment before this call.
  base::log::set_filter("info");
  return LogDestination::StandardOutput;
}

std::string banner() {
  return fmt::format(
      "[build] tessal v{} [{}] | branch={} | commit={} ({}) | built={} | target={}-{}",
      build_info::VERSION, build_info::PROFILE, build_info::BRANCH, build_info::COMMIT,
      build_info::DIRTY, build_info::BUILT, build_info::OS, build_info::ARCH);
}

// Every doubt counts as on: the cost is a possible elevation prompt, while a wrong "off" would
// skip the request for rights that TUN mode needs.
bool tun_mode_counts_as_on(const std::optional<std::filesystem::path>& dir) {
  if (!dir) return true;
  std::ifstream file(*dir / "config.json", std::ios::binary);
  if (!file) return true;
  std::stringstream text;
  text << file.rdbuf();
  if (file.bad()) return true;
  Result<base::json::Value> config = base::json::parse(text.str());
  if (!config || !config->is_object()) return true;
  auto tun_mode = config->find("tun_mode");
  // Only a real boolean false turns it off. A missing key, 0 or the string "false" all give true.
  return !(tun_mode != config->end() && tun_mode->is_boolean() && !tun_mode->get<bool>());
}

int run(const std::vector<std::string>& args, const StartupSteps& steps) {
  // Read before the logger exists, so the items that could not be understood are kept and reported
  // once the log is open.
  const std::vector<std::string> unreadable_filter = base::log::init_filter_from_env();
  const std::optional<std::filesystem::path> dir = steps.resolve_app_data_dir();
  set_up_logging(dir);
  base::log::info(LOG_TARGET, "{}", banner());
  if (!unreadable_filter.empty()) {
    std::string items;
    for (const std::string& item : unreadable_filter) {
      items += (items.empty() ? "\"" : ", \"") + item + "\"";
    }
    base::log::warn(LOG_TARGET,
                    "[startup] {} holds items that are neither a level nor target=level, left "
                    "out: {}",
                    base::log::FILTER_ENV_VAR, items);
  }

  // Skips the program path; with an empty list, stepping one past begin() would be undefined.
  const auto first_argument = args.begin() + (args.empty() ? 0 : 1);
  const bool elevated_copy = std::find(first_argument, args.end(), ELEVATED_SWITCH) != args.end();
  const long long bound_seconds = REPLACED_INSTANCE_BOUND.count() / 1000;
  // Whether this copy could not wait for the instance it replaces, which may
  // still hold the guard: the guard is then tried until it is free.
  bool retry_guard = false;
  // Whether the instance this copy replaces may still hold the guard (it could
  // not be waited for, or it outlived the wait): a failed check of the guard
  // is then no leave to run without it, as two instances would both drive the
  // system proxy.
  bool replaced_may_hold_guard = false;
  // The switch is ignored without the elevated one or when nothing follows it, and an id that does
  // not parse means no wait at all.
  if (const auto replacing = std::find(first_argument, args.end(), REPLACING_SWITCH);
      elevated_copy && replacing != args.end() && replacing + 1 != args.end()) {
    if (std::optional<std::uint32_t> pid = parse_helper_pid(*(replacing + 1))) {
      Result<bool> ended = steps.wait_for_process_end(*pid, REPLACED_INSTANCE_BOUND);
      if (!ended) {
        base::log::warn(LOG_TARGET,
                        "[startup] the instance this elevated copy replaces (pid {}) cannot be "
                        "waited for ({}); the single-instance guard is tried until it is free, "
                        "for up to {} s",
                        *pid, ended.error().message, bound_seconds);
        retry_guard = true;
        replaced_may_hold_guard = true;
      } else if (!*ended) {
        base::log::warn(LOG_TARGET,
                        "[startup] the instance this elevated copy replaces (pid {}) still runs "
                        "after {} s; if it still holds the single-instance guard, it is asked "
                        "to show its window and this copy ends",
                        *pid, bound_seconds);
        // retry_guard stays false here: the full bound has already been spent waiting, so the
        // guard is tried just once.
        replaced_may_hold_guard = true;
      }
    }
  }

  // Has three outcomes: nothing means this copy must end, a null pointer means run on without a
  // guard, and any other pointer is the guard now owned. Callers must test the optional before the
  // pointer inside it.
  auto take_guard = [&]() -> std::optional<std::unique_ptr<platform::InstanceGuard>> {
    auto guard = steps.ensure_single_instance();
    // Captures the result by reference, so it also judges the newer results assigned in the retry
    // loop.
    const auto taken = [&guard] { return guard && guard->guard; };
    if (std::exchange(retry_guard, false)) {
      // A check that fails is tried again like one that finds the guard
      // taken: the old instance may hold it all the same.
      for (auto tries = REPLACED_INSTANCE_BOUND / GUARD_RETRY_PAUSE; tries > 0 && !taken();
           --tries) {
        // With 30000 ms and 250 ms this allows 120 further tries after the first. Time spent in
        // the checks themselves comes on top of the 30 s.
        steps.pause(GUARD_RETRY_PAUSE);
        guard = steps.ensure_single_instance();
      }
      if (!taken()) {
        std::string state = "held by another instance";
        if (!guard) {
          state = "failing (" + guard.error().message + ")";
        } else if (guard->refused) {
          state = "refused to this copy (access denied)";
        }
        base::log::warn(LOG_TARGET,
                        "[startup] the single-instance guard is still {} after {} s; the "
                        "instance that holds it is asked to show its window and this copy ends",
                        state, bound_seconds);
      }
    } else if (!guard && replaced_may_hold_guard) {
      base::log::warn(LOG_TARGET,
                      "[startup] the single-instance guard cannot be checked ({}) while the "
                      "instance this elevated copy replaces may still hold it; that instance is "
                      "asked to show its window and this copy ends",
                      guard.error().message);
    } else if (!guard) {
      base::log::warn(LOG_TARGET, "Single-instance check failed ({}), continuing anyway",
                      guard.error().message);
      // An engaged optional holding null, which the caller reads as leave to continue, unlike the
      // nullopt below.
      return std::unique_ptr<platform::InstanceGuard>();
    }
    // Also reached with a failed check, in the two branches above that only log; both end here
    // like a guard held elsewhere.
    if (!taken()) {
      // Another instance runs: its window comes to the front instead.
      if (Result<void> shown = steps.show_running_instance(); !shown) {
        base::log::warn(LOG_TARGET,
                        "[startup] another instance runs but could not be asked to show its "
                        "window: {}",
                        shown.error().message);
      } else {
        base::log::info(LOG_TARGET, "[startup] another instance runs: its window is shown");
      }
      return std::nullopt;
    }
    return std::move(guard->guard);
  };
  auto guard = take_guard();
  // Giving way to another instance is a normal end, hence exit code 0.
  if (!guard) return 0;

  if (tun_mode_counts_as_on(dir) && !steps.is_running_as_admin()) {
    if (elevated_copy) {
      // Asking again from the elevated copy could relaunch without end.
      base::log::warn(LOG_TARGET,
                      "[startup] started elevated but without administrator rights — TUN mode "
                      "will fail at connect time");
    } else {
      // Resets the pointer inside the optional, not the optional itself. The guard must be free
      // before the relaunch, or the elevated copy would find it taken and end.
      guard->reset();
      if (steps.request_uac_elevation()) return 0;
      base::log::warn(LOG_TARGET, "{}", platform::tun_mode::startup_rights_missing_line());
      // The elevation did not start, so this copy carries on unelevated. Another instance may have
      // taken the guard in the meantime, in which case this one ends.
      guard = take_guard();
      if (!guard) return 0;
    }
  }

  // Applies whether or not TUN mode is on. It comes after the guard is settled so that a second
  // start does not clear the proxy or adapter of a running instance. A proxy that cannot be
  // cleared is logged and start-up continues.
  if (steps.is_running_as_admin()) {
    if (Result<bool> cleared = steps.force_clear_loopback_proxy(); !cleared) {
      base::log::warn(LOG_TARGET, "[startup] force_clear_loopback_proxy failed: {}",
                      cleared.error().message);
    }
    steps.remove_wintun_adapter();
  }

  // Only lent: the local optional keeps ownership, so the guard is held until the application's
  // loop has returned.
  return steps.run_application(guard->get());
}

}  // namespace lib::startup
