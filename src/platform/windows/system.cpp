#include "platform/system.h"

#include <windows.h>

namespace platform {

bool running_under_wine() {
  // wine's ntdll exports its version function; Windows' never does.
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace platform
