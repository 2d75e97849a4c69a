#pragma once

// JSON text in and out for values that come from outside (links, documents,
// command arguments): one parser with a nesting limit and errors that name the
// line and column, and the writer of the stores' pretty format.
// Records with fixed fields read and write through base/json_record.h.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace base::json {

using Value = nlohmann::json;  // keys kept sorted by byte order, each key once

// Deepest nesting of arrays and objects that the parser accepts.
inline constexpr int MAX_DEPTH = 128;

// Parses exactly one JSON value (JSON white space around it allowed). A key
// given twice keeps its later value. Errors read like
// "expected value at line 1 column 1" or "recursion limit exceeded at line 1 column 129".
Result<Value> parse(std::string_view text);

// Two-space pretty form of the stores: one member or element per line, "{}" and
// "[]" for empty containers, only '"', '\\' and U+0000-U+001F escaped, no final
// line break.
std::string to_pretty(const Value& value);

// The same without any white space.
std::string to_compact(const Value& value);

// How many bytes at the start of `text` stand in a JSON string as they are:
// the length of the run before the first '"', '\\' or control character.
// Reader and writer copy such runs whole.
std::size_t plain_string_run(std::string_view text);

}  // namespace base::json
