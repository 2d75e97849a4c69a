#include "platform/idna.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include <idn2.h>

namespace platform {

Result<std::string> idna_to_ascii(std::string_view host) {
  // libidn2 would lower-case an ASCII name.
  if (std::all_of(host.begin(), host.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return std::string(host);
  }
  // The library reads a C string: a NUL would end the name early.
  if (host.find('\0') != std::string_view::npos) return Error{"the name holds a NUL character"};
  const std::string input(host);
  char* output = nullptr;
  const int status =
      idn2_to_ascii_8z(input.c_str(), &output, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  const std::unique_ptr<char, decltype(&std::free)> owned(output, &std::free);
  if (status != IDN2_OK || output == nullptr) return Error{idn2_strerror(status)};
  return std::string(output);
}

}  // namespace platform
