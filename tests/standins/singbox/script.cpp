#include "script.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>

#include <fmt/format.h>

#include "base/json.h"
#include "base/utf8.h"
#include "platform/paths.h"

namespace singbox_standin {
namespace {

using base::json::Value;

// The test is on the kind of the JSON number, so -1 and 1.5 give an error here instead of being
// converted by get.
Result<std::uint64_t> read_unsigned(const Value& value, const std::string& key) {
  if (!value.is_number_unsigned()) {
    return Error{fmt::format("`{}` must be a non-negative integer", key)};
  }
  return value.get<std::uint64_t>();
}

Result<std::chrono::milliseconds> read_millis(const Value& value, const std::string& key) {
  auto number = read_unsigned(value, key);
  if (!number) return number.error();
  // The cap is 2147483647 ms, a little under 25 days. It is checked before the cast to a signed
  // type, so the cast cannot change the value.
  if (*number > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
    return Error{fmt::format("`{}` is too large", key)};
  }
  return std::chrono::milliseconds(static_cast<std::int64_t>(*number));
}

Result<int> read_status(const Value& value, const std::string& key) {
  auto number = read_unsigned(value, key);
  if (!number) return number.error();
  // Checked on the 64-bit value, before it is narrowed to int: 99 and 600 are refused, 100 and 599
  // pass.
  if (*number < 100 || *number > 599) {
    return Error{fmt::format("`{}` must be an HTTP status from 100 to 599", key)};
  }
  return static_cast<int>(*number);
}

Result<std::string> read_text(const Value& value, const std::string& key) {
  if (!value.is_string()) return Error{fmt::format("`{}` must be a string", key)};
  return value.get<std::string>();
}

Result<ScriptedLine> read_line(const Value& value) {
  // A bare string is short for an object with only `text`: its delay is zero.
  if (value.is_string()) return ScriptedLine{{}, value.get<std::string>()};
  if (!value.is_object()) return Error{"`stderr_lines` entries must be strings or objects"};
  ScriptedLine line;
  // A flag, because an empty `text` is allowed and must be told from a missing one.
  bool has_text = false;
  for (const auto& [key, member] : value.items()) {
    if (key == "after_ms") {
      auto after = read_millis(member, "stderr_lines.after_ms");
      if (!after) return after.error();
      line.after = *after;
    } else if (key == "text") {
      auto text = read_text(member, "stderr_lines.text");
      if (!text) return text.error();
      line.text = *text;
      has_text = true;
    } else {
      return Error{fmt::format("unknown key `stderr_lines.{}`", key)};
    }
  }
  if (!has_text) return Error{"`stderr_lines` objects need `text`"};
  return line;
}

Result<void> read_member(Script& script, const std::string& key, const Value& value) {
  // Each key sets one field; the helpers above give the errors.
  auto take = [](auto result, auto& field) -> Result<void> {
    // On an error the field keeps its default. The lambda is generic because the fields differ in
    // type: some are optional, some plain.
    if (!result) return result.error();
    field = *result;
    return {};
  };
  if (key == "check_error") return take(read_text(value, key), script.check_error);
  if (key == "exit_after_ms") return take(read_millis(value, key), script.exit_after);
  if (key == "exit_when_file") return take(read_text(value, key), script.exit_when_file);
  if (key == "exit_code") {
    if (!value.is_number_integer()) return Error{"`exit_code` must be an integer"};
    script.exit_code = value.get<int>();
    return {};
  }
  if (key == "listen_delay_ms") return take(read_millis(value, key), script.listen_delay);
  if (key == "configs_status") return take(read_status(value, key), script.configs_status);
  if (key == "configs_stall") {
    if (!value.is_boolean()) return Error{"`configs_stall` must be a boolean"};
    script.configs_stall = value.get<bool>();
    return {};
  }
  if (key == "configs_failures") return take(read_unsigned(value, key), script.configs_failures);
  if (key == "put_status") return take(read_status(value, key), script.put_status);
  if (key == "put_body") return take(read_text(value, key), script.put_body);
  if (key == "traffic_interval_ms") {
    auto interval = read_millis(value, key);
    if (!interval) return interval.error();
    // Zero passes read_millis, but would leave no pause between two lines of the stream.
    if (interval->count() == 0) return Error{"`traffic_interval_ms` must be at least 1"};
    script.traffic_interval = *interval;
    return {};
  }
  if (key == "stderr_lines") {
    if (!value.is_array()) return Error{"`stderr_lines` must be an array"};
    for (const Value& entry : value) {
      auto line = read_line(entry);
      if (!line) return line.error();
      // Lines keep the order of the script and are not sorted by delay.
      script.stderr_lines.push_back(*line);
    }
    return {};
  }
  return Error{fmt::format("unknown key `{}`", key)};
}

}  // namespace

Result<Script> parse_script(std::string_view text) {
  auto document = base::json::parse(text);
  if (!document) return document.error();
  if (!document->is_object()) return Error{"the script must be a JSON object"};
  Script script;
  const auto own = document->find("sing-box");
  if (own == document->end()) return script;
  if (!own->is_object()) return Error{"`sing-box` must be an object"};
  for (const auto& [key, value] : own->items()) {
    if (auto read = read_member(script, key, value); !read) return read.error();
  }
  // Checked after the loop, since the two keys may come in either order.
  if (script.configs_stall && script.configs_status) {
    return Error{"`configs_stall` and `configs_status` exclude each other"};
  }
  return script;
}

Result<Script> load_script() {
  const std::optional<std::string> path = platform::environment_variable(SCRIPT_ENV_VAR);
  if (!path || path->empty()) return Script{};
  // Binary mode hands the parser the bytes as they are in the file, without newline translation.
  std::ifstream file(base::utf8::to_path(*path), std::ios::binary);
  if (!file) return Error{fmt::format("cannot open {}", *path)};
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  return with_context(parse_script(text), *path);
}

}  // namespace singbox_standin
