#pragma once

// The AppIndicator tray backend of the GTK desktop (platform/linux/web_view.cpp).

#include <memory>

#include "base/result.h"
#include "platform/tray_icon.h"

namespace platform {

Result<std::unique_ptr<TrayIcon>> make_app_indicator(TrayIconOptions options);

// The GtkMenu the indicator exports (what its host shows) of a tray made by
// make_app_indicator; null for any other.
void* app_indicator_menu(TrayIcon& tray);

}  // namespace platform
