#include "base/json_fast.h"

namespace base::json::fast {
namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether a number token "-0" (not "-0.5" or "-0e1") may stand in the text.
// Strings may match as well; that only costs the fast path.
bool may_hold_negative_zero(std::string_view text) {
  for (std::size_t at = text.find("-0"); at != std::string_view::npos;
       at = text.find("-0", at + 1)) {
    const std::size_t after = at + 2;
    if (after < text.size()) {
      const char next = text[after];
      if (next == '.' || next == 'e' || next == 'E' || (next >= '0' && next <= '9')) continue;
    }
    std::size_t before = at;
    while (before > 0 && is_json_space(text[before - 1])) --before;
    if (before == 0) return true;
    const char previous = text[before - 1];
    if (previous == ':' || previous == ',' || previous == '[') return true;
  }
  return false;
}

}  // namespace

std::optional<dom::element> parse(dom::parser& parser, std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF") || may_hold_negative_zero(text)) return std::nullopt;
  // A parser used before keeps its buffers when they are large enough.
  if ((parser.capacity() < text.size() || parser.max_depth() != MAX_DEPTH) &&
      parser.allocate(text.size(), MAX_DEPTH) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  dom::element root;
  if (parser.parse(text.data(), text.size()).get(root) != simdjson::SUCCESS) return std::nullopt;
  return root;
}

}  // namespace base::json::fast
