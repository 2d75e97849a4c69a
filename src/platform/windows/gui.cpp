/*
 * Builds icons from raw pixels, registers window classes, words HRESULTs and hides the differences
 * between Windows versions in DPI handling. An icon goes from a checked RGBA image through two
 * temporary bitmaps into an Icon, which destroys the handle unless it is released first. The DPI
 * methods go through function pointers looked up in user32 and fall back to older calls where a
 * pointer is null.
 */
#include "platform/windows/gui.h"

#include <cstdio>
#include <type_traits>

#include "platform/os_error.h"
#include "platform/windows/system_message.h"
#include "platform/windows/wide_text.h"

namespace platform::windows {

Icon& Icon::operator=(Icon&& other) noexcept {
  // Without this check a self-move would destroy the handle and then keep it.
  if (this != &other) {
    if (handle_ != nullptr) DestroyIcon(handle_);
    handle_ = other.release();
  }
  return *this;
}

Icon::~Icon() {
  if (handle_ != nullptr) DestroyIcon(handle_);
}

// Gives the handle up without destroying it, so the caller must do that. The null left behind
// makes the destructor do nothing.
HICON Icon::release() {
  HICON handle = handle_;
  handle_ = nullptr;
  return handle;
}

Result<Icon> make_icon(const RgbaImage& image) {
  // The size limits come first, so the byte count cannot overflow. A 16 x 16 image must hold
  // exactly 1024 bytes.
  if (image.width <= 0 || image.height <= 0 || image.width > 1024 || image.height > 1024 ||
      image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4) {
    return Error{"the icon image is not " + std::to_string(image.width) + " x " +
                 std::to_string(image.height) + " RGBA pixels"};
  }
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = image.width;
  info.bmiHeader.biHeight = -image.height;  // rows from the top, as the image has them
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HDC screen = GetDC(nullptr);
  HBITMAP colour = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  ReleaseDC(nullptr, screen);
  if (colour == nullptr || bits == nullptr) {
    return Error{last_error_message("creating the icon's bitmap")};
  }
  // Windows keeps icon pixels as B, G, R, A with straight (not premultiplied)
  // alpha, which is what the image holds apart from the channel order.
  auto* out = static_cast<std::uint8_t*>(bits);
  // One index serves both buffers because rows of 32-bit pixels have no padding. A pixel 10, 20,
  // 30, 255 is written as 30, 20, 10, 255.
  for (std::size_t i = 0; i < image.rgba.size(); i += 4) {
    out[i] = image.rgba[i + 2];
    out[i + 1] = image.rgba[i + 1];
    out[i + 2] = image.rgba[i];
    out[i + 3] = image.rgba[i + 3];
  }
  // An all-zero mask: the alpha channel alone decides what shows.
  HBITMAP mask = CreateBitmap(image.width, image.height, 1, 1, nullptr);
  if (mask == nullptr) {
    DeleteObject(colour);
    return Error{last_error_message("creating the icon's mask")};
  }
  ICONINFO parts{};
  parts.fIcon = TRUE;
  parts.hbmMask = mask;
  parts.hbmColor = colour;
  HICON icon = CreateIconIndirect(&parts);
  // Read before the DeleteObject calls, which may change the last error.
  const DWORD error = GetLastError();
  DeleteObject(mask);  // the icon holds copies of both bitmaps
  DeleteObject(colour);
  if (icon == nullptr) {
    return Error{"creating the icon: " + error_text(static_cast<int>(error))};
  }
  return Icon(icon);
}

Result<void> register_window_class(const wchar_t* name, WNDPROC procedure) {
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof(window_class);
  window_class.lpfnWndProc = procedure;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  // A system colour stands in for a brush as its index plus one, so that index 0 does not look
  // like a null brush.
  window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  window_class.lpszClassName = name;
  // A class that is already registered counts as success and keeps its first window procedure; the
  // one passed now is ignored.
  if (RegisterClassExW(&window_class) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return Error{last_error_message("registering the window class " + wide_text::narrow(name))};
  }
  return {};
}

std::string hresult_text(HRESULT result) {
  char number[16];
  // Ten characters and the terminator fit in the 16 bytes. The number stands alone after "error"
  // when the system has no text for the code.
  std::snprintf(number, sizeof(number), "0x%08lX", static_cast<unsigned long>(result));
  const std::string text = system_message(static_cast<DWORD>(result));
  return text.empty() ? std::string("error ") + number : text + " (" + number + ")";
}

DpiFunctions DpiFunctions::of(HMODULE user32) {
  DpiFunctions functions;
  if (user32 == nullptr) return functions;
  // An export that is missing leaves its slot null, which the methods below test before calling.
  auto find = [&](auto& slot, const char* name) {
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(
        reinterpret_cast<void*>(GetProcAddress(user32, name)));
  };
  find(functions.set_awareness_context, "SetProcessDpiAwarenessContext");
  find(functions.dpi_for_window, "GetDpiForWindow");
  find(functions.adjust_rect_for_dpi, "AdjustWindowRectExForDpi");
  return functions;
}

const DpiFunctions& DpiFunctions::system() {
  static const DpiFunctions functions = of(GetModuleHandleW(L"user32.dll"));
  return functions;
}

void DpiFunctions::make_process_aware() const {
  // A refused call ends in the fallback too, not just a missing function.
  if (set_awareness_context != nullptr &&
      set_awareness_context(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2)) {
    return;
  }
  SetProcessDPIAware();
}

UINT DpiFunctions::window_dpi(HWND window) const {
  // GetDpiForWindow returns 0 for an invalid window, which leads to the screen's value as well.
  UINT dpi = dpi_for_window != nullptr ? dpi_for_window(window) : 0;
  if (dpi == 0) {
    if (HDC screen = GetDC(nullptr)) {
      dpi = static_cast<UINT>(GetDeviceCaps(screen, LOGPIXELSX));
      ReleaseDC(nullptr, screen);
    }
  }
  return dpi != 0 ? dpi : 96;
}

BOOL DpiFunctions::adjust_rect(RECT& rect, DWORD style, DWORD ex_style, UINT dpi) const {
  // The FALSE in both calls says that the window has no menu bar.
  if (adjust_rect_for_dpi != nullptr)
    return adjust_rect_for_dpi(&rect, style, FALSE, ex_style, dpi);
  return AdjustWindowRectEx(&rect, style, FALSE, ex_style);
}

}  // namespace platform::windows
