#pragma once

// Small Win32 pieces that the desktop's window and tray icon share: icons made
// from raw RGBA images, window classes registered once, and the text of an
// HRESULT. UI thread only.

#include <windows.h>

#include <string>

#include "base/result.h"
#include "platform/web_view.h"

namespace platform::windows {

// Owns one icon handle.
class Icon {
 public:
  Icon() = default;
  explicit Icon(HICON handle) : handle_(handle) {}
  Icon(Icon&& other) noexcept : handle_(other.release()) {}
  Icon& operator=(Icon&& other) noexcept;
  Icon(const Icon&) = delete;
  Icon& operator=(const Icon&) = delete;
  ~Icon();

  HICON get() const { return handle_; }
  HICON release();

 private:
  HICON handle_ = nullptr;
};

// An icon with the image's per-pixel transparency. Fails for an image whose
// pixels do not fill width x height x 4 bytes.
Result<Icon> make_icon(const RgbaImage& image);

// Registers a window class of this module once per process; later calls with
// the same name do nothing. The window procedure finds its object through
// window_object.
Result<void> register_window_class(const wchar_t* name, WNDPROC procedure);

// The object given as the last argument of CreateWindowExW, stored on
// WM_NCCREATE; null before that and after WM_NCDESTROY.
template <class T>
T* window_object(HWND window, UINT message, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* object = static_cast<T*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(object));
    return object;
  }
  auto* object = reinterpret_cast<T*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (message == WM_NCDESTROY) SetWindowLongPtrW(window, GWLP_USERDATA, 0);
  return object;
}

// The system's text for an HRESULT, with its number: "Access is denied. (0x80070005)".
std::string hresult_text(HRESULT result);

// The per-monitor DPI functions of Windows 10 1703 and later, looked up at run
// time so that the program also starts on older systems (which lack them and
// get the system DPI). Null where the module has no such function.
struct DpiFunctions {
  BOOL(WINAPI* set_awareness_context)(DPI_AWARENESS_CONTEXT) = nullptr;
  UINT(WINAPI* dpi_for_window)(HWND) = nullptr;
  BOOL(WINAPI* adjust_rect_for_dpi)(LPRECT, DWORD, BOOL, DWORD, UINT) = nullptr;

  // The functions `user32` exports.
  static DpiFunctions of(HMODULE user32);
  // This process's user32.dll's, looked up once.
  static const DpiFunctions& system();

  // Per-monitor awareness (version 2); without it, awareness of the system DPI.
  void make_process_aware() const;
  // The window's DPI; without the function, the screen's; 96 when unknown.
  UINT window_dpi(HWND window) const;
  // AdjustWindowRectEx for `dpi`; without the function, for the system DPI.
  BOOL adjust_rect(RECT& rect, DWORD style, DWORD ex_style, UINT dpi) const;
};

}  // namespace platform::windows
