// Test-only: compiled into tessal_testing, never into the product.

#include "testing/wine.h"

#include <windows.h>

namespace testing_support {

bool running_under_wine() {
  // wine's ntdll exports its version; Windows' does not.
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace testing_support
