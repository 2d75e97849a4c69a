#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/utf8.h"
#include "core/tunnel/elevate.h"
#include "core/tunnel/hidden_console_child.h"
#include "core/tunnel/wintun_adapter.h"
#include "host/app_config.h"
#include "lib/application.h"
#include "lib/build_info.h"
#include "lib/startup.h"
#include "platform/autostart.h"
#include "platform/elevation.h"
#include "platform/internet_settings.h"
#include "platform/opener.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/process_memory.h"
#include "platform/session_end.h"
#include "platform/single_instance.h"
#include "platform/web_view.h"
#include "proxy/windows.h"

namespace {

// Builds the desktop application and runs it until it exits.
int run_application(std::shared_ptr<platform::Elevation> elevation,
                    platform::InstanceGuard* guard) {
  auto desktop = platform::make_desktop();
  if (!desktop) {
    std::fprintf(stderr, "error while building the application: %s\n",
                 desktop.error().message.c_str());
    return 101;
  }
  // The runtime outlives the application, which holds the services over it.
  base::runtime::Runtime runtime;
  auto data_dir = platform::app_data_dir(host::app_config::IDENTIFIER);
  auto services = lib::startup::make_services(
      runtime, data_dir ? *data_dir : std::filesystem::path(), std::move(elevation));
  if (!services) {
    std::fprintf(stderr, "error while building the application: %s\n",
                 services.error().message.c_str());
    return 101;
  }
  auto opener = platform::make_opener();
  auto executable = platform::current_exe();
  auto autostart = platform::make_autostart(std::string(host::app_config::PRODUCT_NAME),
                                            executable ? *executable : "tessal");
  const char* first_paint_switch = std::getenv("TESSAL_BENCH_FIRST_PAINT");
  const char* servers_screen_switch = std::getenv("TESSAL_BENCH_SERVERS_SCREEN");
  const char* cycles_switch = std::getenv("TESSAL_BENCH_CYCLES");
  const char* extensions_switch = std::getenv("TESSAL_BENCH_WEB_EXTENSIONS");
  lib::Application application({
      .desktop = **desktop,
      .opener = *opener,
      .autostart = *autostart,
      .data_dir = [] { return platform::app_data_dir(host::app_config::IDENTIFIER); },
      .services = std::move(*services),
      .dev_url = lib::dev_page_url(lib::build_info::DEBUG_BUILD, std::getenv("TESSAL_DEV_URL")),
      .instance = guard,
      .watch_session_end = platform::watch_session_end,
      // A measuring run (tools/bench/gtk_first_paint.py) sets it to 1.
      .report_first_paint =
          first_paint_switch != nullptr && std::string_view(first_paint_switch) == "1",
      // A measuring run of the Servers screen (tools/bench/servers_page.mjs) sets it to
      // its rounds.
      .servers_screen_rounds = lib::bench_rounds(servers_screen_switch),
      // A measuring run of connect cycles (tools/bench/cycles_memory.py) sets it
      // to its cycles.
      .cycles = lib::bench_rounds(cycles_switch),
      // With the cycles, the folder of its web process extension.
      .bench_web_extensions = extensions_switch != nullptr ? base::utf8::to_path(extensions_switch)
                                                           : std::filesystem::path(),
  });
  return application.run();
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread: the page's replies and the log's copies grow with the
  // log, and must not leave the heap larger at every read.
  platform::keep_large_blocks_apart();
  const std::vector<std::string> args(argv, argv + argc);
  if (auto code =
          lib::startup::run_helper_mode(args, core::hidden_console_child::send_ctrl_break_to_pid)) {
    return *code;
  }

  const bool elevated_copy =
      std::find(args.begin() + 1, args.end(), lib::startup::ELEVATED_SWITCH) != args.end();
  std::shared_ptr<platform::Elevation> elevation = platform::make_elevation(
      elevated_copy ? platform::ElevatedCopy::Yes : platform::ElevatedCopy::No);

  lib::startup::StartupSteps steps{
      .resolve_app_data_dir = lib::startup::resolve_app_data_dir,
      .wait_for_process_end = platform::wait_for_process_end,
      .ensure_single_instance =
          [] { return platform::acquire_single_instance(lib::startup::SINGLE_INSTANCE_NAME); },
      .pause = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); },
      .is_running_as_admin = [&] { return core::elevate::is_running_as_admin(*elevation); },
      .request_uac_elevation = [&] { return core::elevate::request_uac_elevation(*elevation); },
      .force_clear_loopback_proxy = []() -> Result<bool> {
        auto data_dir = lib::startup::resolve_app_data_dir();
        auto store = platform::make_internet_settings_store(
            platform::default_internet_settings_location(data_dir.value_or("")));
        return proxy::windows::force_clear_loopback_proxy(*store);
      },
      // On a runtime of its own that goes away with it: nothing else exists yet.
      .remove_wintun_adapter =
          [] {
            auto launcher = platform::make_process_launcher();
            auto tools = platform::make_tool_runner(*launcher);
            base::runtime::Runtime runtime({.worker_threads = 1, .blocking_threads = 1});
            runtime.block_on(core::wintun_adapter::remove_wintun_adapter(*tools, runtime.clock()));
          },
      .show_running_instance =
          [] { return platform::activate_running_instance(lib::startup::SINGLE_INSTANCE_NAME); },
      .run_application =
          [&](platform::InstanceGuard* guard) { return run_application(elevation, guard); },
  };
  return lib::startup::run(args, steps);
}
