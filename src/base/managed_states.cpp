/*
 * Turns a compiler's type name into readable form, or returns it unchanged if demangling fails.
 */
#include "base/managed_states.h"

#include <cstdlib>

#include <cxxabi.h>

namespace base {

std::string type_name(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  if (status != 0 || demangled == nullptr) return type.name();
  std::string name(demangled);
  // __cxa_demangle allocates with malloc.
  std::free(demangled);
  return name;
}

}  // namespace base
