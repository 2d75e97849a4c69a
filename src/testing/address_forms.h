#pragma once

// Server address forms as records hold them (typed, or given by share links
// and documents), each with the form the engine dials or the reason it is
// left out: IP literals in their forms (loopback ones, so that a test can
// dial them), zoned IPv6 literals on the loopback device ("lo"), host names
// the engine's dialer resolves, the forms it cannot use and the unspecified
// addresses, which it dials as this machine. The server
// address tests and the real engine's dial of each form share the table.
// For tests only.

#include <string>
#include <vector>

namespace testing_support {

struct AddressForm {
  std::string address;  // as a record holds it
  // The form the engine is given; null when the server is left out.
  const char* dialed;
  // server::dialable_address's refusal when it is left out.
  const char* message;
  // For a form left out because it names this machine rather than a server:
  // the literal in the engine's spelling, a dial of which reaches this machine.
  const char* reaches_this_machine = nullptr;
};

std::vector<AddressForm> address_forms();

}  // namespace testing_support
