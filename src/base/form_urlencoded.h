#pragma once

// application/x-www-form-urlencoded parsing (WHATWG URL standard): split at
// "&", empty pieces skipped, each piece split at its first "=", "+" read as a
// space, percent escapes decoded, ill-formed UTF-8 replaced by U+FFFD.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base::form_urlencoded {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs parse(std::string_view query);

}  // namespace base::form_urlencoded
