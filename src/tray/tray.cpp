#include "tray/tray.h"

#include "base/log.h"
#include "host/app_config.h"
#include "tray/images.h"

namespace tray {
namespace {

constexpr std::string_view LOG_TARGET = "tessal_lib::tray";

}  // namespace

platform::TrayMenu initial_menu() {
  return {
      {platform::TrayMenuItem::Kind::Item, "show_window", "Show Window"},
      {platform::TrayMenuItem::Kind::Item, "quit", "Quit"},
  };
}

Result<void> setup_tray(lib::App& app, std::function<void()> quit) {
  platform::TrayIconOptions options;
  options.id = std::string(TRAY_ID);
  options.tooltip = std::string(host::app_config::PRODUCT_NAME);
  options.image = tray_image(TrayColour::Grey);
  options.menu = initial_menu();
  options.on_menu_click = [&app, quit = std::move(quit)](const std::string& id) {
    handle_menu_event(app, id, quit);
  };
  auto icon = app.desktop().create_tray(std::move(options));
  if (!icon) return icon.error();
  app.add_tray(std::string(TRAY_ID), std::move(*icon));
  return {};
}

void handle_menu_event(lib::App& app, const std::string& id, const std::function<void()>& quit) {
  if (id == "show_window") {
    if (platform::WebWindow* window = app.window(host::app_config::MAIN_WINDOW)) {
      window->show();
      window->focus();
    }
    return;
  }
  if (id == "quit") {
    quit();
    return;
  }
  if (auto emitted = app.handle().emit("tray-action", id); !emitted) {
    base::log::debug(LOG_TARGET, "[tray] tray-action not delivered: {}", emitted.error().message);
  }
}

}  // namespace tray
