#include "base/json_fast.h"

#include <bit>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace base::json::fast {
namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The first "-0" at or after `from`, or npos: sixteen bytes at a time where
// SSE2 is there (every x86-64 processor).
std::size_t find_minus_zero(std::string_view text, std::size_t from) {
  const char* data = text.data();
  std::size_t at = from;
#if defined(__SSE2__) || defined(_M_X64)
  const __m128i minus = _mm_set1_epi8('-');
  const __m128i zero = _mm_set1_epi8('0');
  for (; at + 17 <= text.size(); at += 16) {
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at + 1));
    const int found =
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(here, minus), _mm_cmpeq_epi8(next, zero)));
    if (found != 0)
      return at + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(found)));
  }
#endif
  for (; at + 1 < text.size(); ++at) {
    if (data[at] == '-' && data[at + 1] == '0') return at;
  }
  return std::string_view::npos;
}

// Whether a number token "-0" (not "-0.5" or "-0e1") may stand in the text.
// Strings may match as well; that only costs the fast path.
bool may_hold_negative_zero(std::string_view text) {
  for (std::size_t at = find_minus_zero(text, 0); at != std::string_view::npos;
       at = find_minus_zero(text, at + 1)) {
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
