#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "host/app_config.h"
#include "lib/application.h"
#include "lib/build_info.h"
#include "lib/startup.h"
#include "platform/autostart.h"
#include "platform/opener.h"
#include "platform/paths.h"
#include "platform/single_instance.h"
#include "platform/web_view.h"

namespace {

// Builds the desktop application and runs it until it exits.
int run_application() {
  auto desktop = platform::make_desktop();
  if (!desktop) {
    std::fprintf(stderr, "error while building the application: %s\n",
                 desktop.error().message.c_str());
    return 101;
  }
  // The runtime outlives the application, which holds the services over it.
  base::runtime::Runtime runtime;
  auto services = lib::startup::make_services(runtime);
  if (!services) {
    std::fprintf(stderr, "error while building the application: %s\n",
                 services.error().message.c_str());
    return 101;
  }
  auto opener = platform::make_opener();
  auto executable = platform::current_exe();
  auto autostart = platform::make_autostart(std::string(host::app_config::PRODUCT_NAME),
                                            executable ? *executable : "tessal");
  lib::Application application({
      .desktop = **desktop,
      .opener = *opener,
      .autostart = *autostart,
      .data_dir = [] { return platform::app_data_dir(host::app_config::IDENTIFIER); },
      .services = std::move(*services),
      .dev_url = lib::dev_page_url(lib::build_info::DEBUG_BUILD, std::getenv("TESSAL_DEV_URL")),
  });
  return application.run();
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  // TODO: core::hidden_console_child::send_ctrl_break_to_pid.
  auto send_ctrl_break = [](std::uint32_t) { return 2; };
  if (auto code = lib::startup::run_helper_mode(args, send_ctrl_break)) return *code;

  lib::startup::StartupSteps steps{
      .resolve_app_data_dir = lib::startup::resolve_app_data_dir,
      .sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); },
      .ensure_single_instance =
          [] { return platform::acquire_single_instance(lib::startup::SINGLE_INSTANCE_NAME); },
      // TODO: core::elevate (administrator rights, the UAC relaunch).
      .is_running_as_admin = [] { return false; },
      .request_uac_elevation = [] { return false; },
      // TODO: proxy::windows::force_clear_loopback_proxy.
      .force_clear_loopback_proxy = []() -> Result<bool> { return false; },
      // TODO: core::sidecar::SidecarManager::remove_wintun_adapter.
      .remove_wintun_adapter = [] {},
      .run_application = run_application,
  };
  return lib::startup::run(args, steps);
}
