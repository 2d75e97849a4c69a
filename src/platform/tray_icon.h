#pragma once

// A notification-area icon with a menu. The menu is plain data that the core
// builds (so it can be tested without a toolkit); the backend only renders it
// and reports clicks by item id. Created through platform::Desktop; used on the
// UI thread only. platform/linux/tray_icon.cpp (AppIndicator),
// platform/windows/tray_icon.cpp (Shell_NotifyIcon).

#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/web_view.h"

namespace platform {

struct TrayMenuItem {
  enum class Kind { Item, Check, Separator, Submenu };
  Kind kind = Kind::Item;
  std::string id;  // reported on click; empty for separators and submenus
  std::string label;
  bool enabled = true;
  bool checked = false;                // check items
  std::vector<TrayMenuItem> children;  // submenus
};

using TrayMenu = std::vector<TrayMenuItem>;

struct TrayIconOptions {
  std::string id;
  std::string tooltip;
  RgbaImage image;
  TrayMenu menu;
  // A click on an item with an id; runs on the UI thread.
  std::function<void(const std::string& item_id)> on_menu_click;
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual Result<void> set_image(const RgbaImage& image) = 0;
  // Shows `menu` from now on. A backend may keep its menu and change only
  // the items that differ; its check items show the ticks of the last menu
  // given, also after a click.
  virtual Result<void> set_menu(const TrayMenu& menu) = 0;
  // Whether the user can see the icon now: false where nothing shows it (a
  // Linux desktop without a StatusNotifier host).
  virtual bool shown() const = 0;
};

}  // namespace platform
