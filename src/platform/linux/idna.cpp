/*
 * Converts a host name to its ASCII form through libidn2, whose error text becomes the Error.
 */
#include "platform/idna.h"

#include <cstdlib>
#include <memory>

#include <idn2.h>

namespace platform {

Result<std::string> idna_to_ascii(std::string_view host) {
  const std::string input(host);
  char* output = nullptr;
  const int status =
      idn2_to_ascii_8z(input.c_str(), &output, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  // Owned before the status check, so the failure return frees it too.
  const std::unique_ptr<char, decltype(&std::free)> owned(output, &std::free);
  if (status != IDN2_OK || output == nullptr) return Error{idn2_strerror(status)};
  return std::string(output);
}

}  // namespace platform
