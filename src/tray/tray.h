#pragma once

// The tray icon: created by the setup step with the English pair "Show Window"
// and "Quit"; a click on show_window shows and focuses the main window, quit
// hands the shut-down to the caller, every other item goes to the page as the
// event tray-action with the item's id. UI thread only.

#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "lib/app.h"
#include "platform/tray_icon.h"

namespace tray {

inline constexpr std::string_view TRAY_ID = "main-tray";

// The menu before the page sends its own: "Show Window", "Quit".
platform::TrayMenu initial_menu();

// Creates the icon `main-tray` (tooltip "Tessal", the grey image, the initial
// menu) and registers it with the application. `quit` runs for the quit item.
Result<void> setup_tray(lib::App& app, std::function<void()> quit);

// What a click on the item `id` does.
void handle_menu_event(lib::App& app, const std::string& id, const std::function<void()>& quit);

}  // namespace tray
