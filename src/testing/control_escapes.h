#pragma once

// The shared table of texts and their written-out forms (the rule of
// base::log::escape_controls), which the page's tests read too.

#include <string>
#include <vector>

namespace testing_support {

struct ControlEscape {
  std::string text;
  std::string written;
};

// The rows of src/base/testdata/control_escapes.json; empty when it cannot
// be read (the tests then fail on the empty table).
std::vector<ControlEscape> control_escapes();

}  // namespace testing_support
