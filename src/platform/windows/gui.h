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

}  // namespace platform::windows
