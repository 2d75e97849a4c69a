#pragma once

// The notification-area icon of the Windows desktop (platform/windows/desktop.h):
// Shell_NotifyIconW, owned by a hidden top-level window that receives the
// icon's mouse and keyboard messages and Explorer's "TaskbarCreated" broadcast,
// after which the icon is added again (Explorer forgets every icon when it
// restarts). Either mouse button opens the menu; the chosen item's id goes to
// on_menu_click. UI thread only.

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/tray_icon.h"
#include "platform/windows/gui.h"

namespace platform::windows {

// The class of the icon's hidden window.
inline constexpr wchar_t TRAY_WINDOW_CLASS[] = L"TessalTrayWindow";

class NotifyIcon : public TrayIcon {
 public:
  // The icon's id within its window (uID of NOTIFYICONDATAW).
  static constexpr UINT ICON_ID = 1;
  // The message the icon sends its window (uCallbackMessage).
  static constexpr UINT CALLBACK_MESSAGE = WM_APP + 1;

  static Result<std::unique_ptr<NotifyIcon>> create(TrayIconOptions options);
  ~NotifyIcon() override;

  Result<void> set_image(const RgbaImage& image) override;
  Result<void> set_menu(const TrayMenu& menu) override;
  // While the notification area holds the icon.
  bool shown() const override { return added_; }

  // The hidden window that owns the icon.
  HWND window() const { return window_; }
  // The menu shown now.
  HMENU menu() const;

 private:
  struct BuiltMenu;

  explicit NotifyIcon(TrayIconOptions options);
  static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam);
  Result<void> add_to_taskbar();
  void show_menu(POINT anchor);

  TrayIconOptions options_;
  HWND window_ = nullptr;
  Icon icon_;
  std::shared_ptr<BuiltMenu> menu_;
  bool added_ = false;
  bool tracking_ = false;
  bool version_4_ = false;
};

}  // namespace platform::windows
