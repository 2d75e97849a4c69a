#pragma once

// Behaviour that a test asks of the sing-box stand-in, read from the JSON file
// named by the environment variable TESSAL_STANDIN_SCRIPT. The file may script
// several stand-ins; this one reads only its own object under the key
// "sing-box" and refuses keys it does not know, so a typo fails loudly:
//
//   {"sing-box": {
//     "check_error": "text",      `check` prints the text on stderr, exits 1
//     "exit_after_ms": 500,       `run` ends by itself this long after start...
//     "exit_when_file": "PATH",   `run` ends by itself once PATH exists...
//     "exit_code": 3,             ...with this code (default 1)
//     "listen_delay_ms": 300,     `run` waits this long before listening
//     "configs_status": 404,      GET /configs answers this status...
//     "configs_stall": true,      ...or is read and never answered...
//     "configs_failures": 2,      ...for only the first N requests (default: all)
//     "put_status": 500,          PUT /proxies/... answers this status...
//     "put_body": "text",         ...with this body, changing nothing
//     "traffic_interval_ms": 100, pause between two /traffic lines (default 1000)
//     "stderr_lines": [           written verbatim once the engine has started:
//       "text",                   at once, or
//       {"after_ms": 200, "text": "..."}   that long after the start
//     ]
//   }}

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace singbox_standin {

inline constexpr const char* SCRIPT_ENV_VAR = "TESSAL_STANDIN_SCRIPT";

struct ScriptedLine {
  std::chrono::milliseconds after{0};
  std::string text;
};

struct Script {
  std::optional<std::string> check_error;
  std::optional<std::chrono::milliseconds> exit_after;
  std::optional<std::string> exit_when_file;
  int exit_code = 1;
  std::chrono::milliseconds listen_delay{0};
  std::optional<int> configs_status;
  bool configs_stall = false;
  std::optional<std::uint64_t> configs_failures;
  std::optional<int> put_status;
  std::string put_body;
  std::chrono::milliseconds traffic_interval{1000};
  std::vector<ScriptedLine> stderr_lines;
};

// The script in `text` (the whole file).
Result<Script> parse_script(std::string_view text);

// The script named by SCRIPT_ENV_VAR; the default script when it is unset or
// empty. A file that cannot be read or parsed is an error.
Result<Script> load_script();

}  // namespace singbox_standin
