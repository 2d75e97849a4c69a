#include "platform/windows/tray_icon.h"

#include <cwchar>
#include <utility>

#include <shellapi.h>
#include <windowsx.h>

#include "platform/os_error.h"
#include "platform/windows/wide_text.h"

namespace platform::windows {

// A built menu and the item id of each command number (number - 1 indexes
// `ids`). Destroyed, with its submenus, when nothing shows it any more.
struct NotifyIcon::BuiltMenu {
  HMENU handle = nullptr;
  std::vector<std::string> ids;

  BuiltMenu() = default;
  BuiltMenu(const BuiltMenu&) = delete;
  BuiltMenu& operator=(const BuiltMenu&) = delete;
  ~BuiltMenu() {
    if (handle != nullptr) DestroyMenu(handle);
  }
};

namespace {

// "&" marks a mnemonic in menu texts; the label is shown as it is.
std::wstring menu_text(const std::string& label) {
  std::wstring text;
  for (wchar_t c : wide_text::widen(label)) {
    if (c == L'&') text += L'&';
    text += c;
  }
  return text;
}

Result<void> append_items(HMENU menu, const TrayMenu& items, std::vector<std::string>& ids) {
  for (const TrayMenuItem& item : items) {
    const UINT state = item.enabled ? MF_ENABLED : MF_GRAYED;
    BOOL appended = FALSE;
    switch (item.kind) {
      case TrayMenuItem::Kind::Separator:
        appended = AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
        break;
      case TrayMenuItem::Kind::Submenu: {
        HMENU submenu = CreatePopupMenu();
        if (submenu == nullptr) return Error{last_error_message("creating a tray submenu")};
        if (auto filled = append_items(submenu, item.children, ids); !filled) {
          DestroyMenu(submenu);
          return filled;
        }
        appended = AppendMenuW(menu, MF_POPUP | MF_STRING | state,
                               reinterpret_cast<UINT_PTR>(submenu), menu_text(item.label).c_str());
        if (!appended) {
          const DWORD error = GetLastError();
          DestroyMenu(submenu);
          SetLastError(error);
        }
        break;
      }
      case TrayMenuItem::Kind::Item:
      case TrayMenuItem::Kind::Check: {
        // Command numbers are 16 bits wide, and 0 means "nothing chosen".
        if (ids.size() >= 0xFFFE) return Error{"the tray menu has too many items"};
        ids.push_back(item.id);
        const UINT check =
            item.kind == TrayMenuItem::Kind::Check && item.checked ? MF_CHECKED : MF_UNCHECKED;
        appended =
            AppendMenuW(menu, MF_STRING | state | check, ids.size(), menu_text(item.label).c_str());
        break;
      }
    }
    if (!appended) return Error{last_error_message("adding a tray menu item")};
  }
  return {};
}

}  // namespace

NotifyIcon::NotifyIcon(TrayIconOptions options) : options_(std::move(options)) {}

Result<std::unique_ptr<NotifyIcon>> NotifyIcon::create(TrayIconOptions options) {
  std::unique_ptr<NotifyIcon> tray(new NotifyIcon(std::move(options)));
  if (auto registered = register_window_class(TRAY_WINDOW_CLASS, &NotifyIcon::procedure);
      !registered) {
    return registered.error();
  }
  auto icon = make_icon(tray->options_.image);
  if (!icon) return icon.error();
  tray->icon_ = std::move(*icon);
  if (auto menu = tray->set_menu(tray->options_.menu); !menu) return menu.error();
  // A top-level window (never shown): message-only windows miss broadcasts
  // such as TaskbarCreated.
  tray->window_ = CreateWindowExW(WS_EX_TOOLWINDOW, TRAY_WINDOW_CLASS, L"", WS_POPUP, 0, 0, 0, 0,
                                  nullptr, nullptr, GetModuleHandleW(nullptr), tray.get());
  if (tray->window_ == nullptr) return Error{last_error_message("creating the tray's window")};
  // An elevated process gets Explorer's broadcast only when it lets it through.
  static const UINT taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
  ChangeWindowMessageFilterEx(tray->window_, taskbar_created, MSGFLT_ALLOW, nullptr);
  if (auto added = tray->add_to_taskbar(); !added) return added.error();
  return tray;
}

NotifyIcon::~NotifyIcon() {
  if (window_ != nullptr) {
    if (added_) {
      NOTIFYICONDATAW data{};
      data.cbSize = sizeof(data);
      data.hWnd = window_;
      data.uID = ICON_ID;
      Shell_NotifyIconW(NIM_DELETE, &data);
    }
    DestroyWindow(window_);
  }
}

Result<void> NotifyIcon::add_to_taskbar() {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof(data);
  data.hWnd = window_;
  data.uID = ICON_ID;
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
  data.uCallbackMessage = CALLBACK_MESSAGE;
  data.hIcon = icon_.get();
  const std::wstring tip = wide_text::widen(options_.tooltip);
  wcsncpy(data.szTip, tip.c_str(), std::size(data.szTip) - 1);
  if (!Shell_NotifyIconW(NIM_ADD, &data)) {
    return Error{last_error_message("adding the tray icon to the notification area")};
  }
  added_ = true;
  // Version 4 reports the event and the anchor point in the message itself;
  // without it the icon still works with the older form.
  data.uVersion = NOTIFYICON_VERSION_4;
  version_4_ = Shell_NotifyIconW(NIM_SETVERSION, &data) != FALSE;
  return {};
}

Result<void> NotifyIcon::set_image(const RgbaImage& image) {
  auto icon = make_icon(image);
  if (!icon) return icon.error();
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof(data);
  data.hWnd = window_;
  data.uID = ICON_ID;
  data.uFlags = NIF_ICON;
  data.hIcon = icon->get();
  if (!Shell_NotifyIconW(NIM_MODIFY, &data)) {
    return Error{last_error_message("changing the tray icon's image")};
  }
  icon_ = std::move(*icon);  // the shell keeps its own copy of the old one no longer
  return {};
}

Result<void> NotifyIcon::set_menu(const TrayMenu& items) {
  auto built = std::make_shared<BuiltMenu>();
  built->handle = CreatePopupMenu();
  if (built->handle == nullptr) return Error{last_error_message("creating the tray menu")};
  if (auto filled = append_items(built->handle, items, built->ids); !filled) return filled;
  // A menu on screen stays alive (show_menu holds it) until it closes.
  menu_ = std::move(built);
  return {};
}

HMENU NotifyIcon::menu() const { return menu_ ? menu_->handle : nullptr; }

void NotifyIcon::show_menu(POINT anchor) {
  if (tracking_ || !menu_) return;
  std::shared_ptr<BuiltMenu> shown = menu_;
  tracking_ = true;
  // The menu closes on a click elsewhere only while its window is in front.
  SetForegroundWindow(window_);
  UINT flags = TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON | TPM_BOTTOMALIGN;
  flags |= GetSystemMetrics(SM_MENUDROPALIGNMENT) != 0 ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
  const UINT command = static_cast<UINT>(
      TrackPopupMenuEx(shown->handle, flags, anchor.x, anchor.y, window_, nullptr));
  // Lets the next click on the icon open the menu again at once.
  PostMessageW(window_, WM_NULL, 0, 0);
  tracking_ = false;
  // The choice is read from the menu that was shown, even when a new menu
  // replaced it meanwhile.
  if (command == 0 || command > shown->ids.size()) return;
  const std::string id = shown->ids[command - 1];
  if (!id.empty() && options_.on_menu_click) options_.on_menu_click(id);
}

LRESULT CALLBACK NotifyIcon::procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (auto* tray = window_object<NotifyIcon>(window, message, lparam)) {
    if (message == WM_NCCREATE) tray->window_ = window;
    return tray->handle(message, wparam, lparam);
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

LRESULT NotifyIcon::handle(UINT message, WPARAM wparam, LPARAM lparam) {
  static const UINT taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
  if (message == CALLBACK_MESSAGE) {
    const UINT event = version_4_ ? LOWORD(lparam) : static_cast<UINT>(lparam);
    POINT anchor{};
    if (version_4_) {
      anchor = {GET_X_LPARAM(wparam), GET_Y_LPARAM(wparam)};
    } else {
      GetCursorPos(&anchor);
    }
    switch (event) {
      case WM_CONTEXTMENU:
      case NIN_SELECT:
      case NIN_KEYSELECT:
      case WM_LBUTTONUP:
      case WM_RBUTTONUP:
        // Version 4 reports clicks as the first three; older shells as the others.
        if (version_4_ ==
            (event == WM_CONTEXTMENU || event == NIN_SELECT || event == NIN_KEYSELECT)) {
          show_menu(anchor);
        }
        break;
      default:
        break;
    }
    return 0;
  }
  if (message == taskbar_created && taskbar_created != 0) {
    // Explorer started again with an empty notification area (or redrew it):
    // the icon is put in afresh.
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof(data);
    data.hWnd = window_;
    data.uID = ICON_ID;
    Shell_NotifyIconW(NIM_DELETE, &data);
    added_ = false;
    (void)add_to_taskbar();  // without Explorer there is nothing to add to; the next broadcast
                             // retries
    return 0;
  }
  return DefWindowProcW(window_, message, wparam, lparam);
}

}  // namespace platform::windows
