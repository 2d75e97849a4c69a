#pragma once

// simdjson for JSON text that is well formed, which it validates whole at
// several gigabytes a second. It never decides an outcome alone: a text it
// refuses, or one it could read differently from json::TextReader, is left to
// the caller, which reads it the usual way (and names the fault with its line
// and column). Where the two readers could differ:
// - nesting is capped well below json::MAX_DEPTH;
// - "-0" is an integer of the negative kind to TextReader and a plain zero
//   to simdjson: a text that may hold one is left;
// - a leading byte-order mark, which TextReader refuses;
// - integers beyond 64 bits, numbers too large for a double, invalid UTF-8
//   and lone surrogates, which simdjson refuses itself (a number too small
//   for a double is a zero of its sign to both, and TextReader refuses
//   invalid UTF-8 too).
// Include only where it is used: the header is large.

#include <optional>
#include <string_view>

#include <simdjson.h>

namespace base::json::fast {

namespace dom = simdjson::dom;

inline constexpr std::size_t MAX_DEPTH = 64;

// The root of `text` parsed by `parser`, or nothing when it is left to the
// usual reader. The element lives as long as the parser's next parse.
std::optional<dom::element> parse(dom::parser& parser, std::string_view text);

}  // namespace base::json::fast
