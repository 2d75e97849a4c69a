#pragma once

// Running the stand-ins of the external programs in tests: their scripts (the
// JSON file named by TESSAL_STANDIN_SCRIPT in the child's environment), their
// records, and reading a child's output to the end. For tests only.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "platform/process.h"

namespace testing_support {

// The environment variable through which a stand-in finds its script.
inline constexpr const char* STANDIN_SCRIPT_ENV = "TESSAL_STANDIN_SCRIPT";

// Writes `script` to `file` and returns the environment entry that names it,
// for LaunchSpec::environment.
std::pair<std::string, std::string> write_standin_script(const std::filesystem::path& file,
                                                         const base::json::Value& script);

// Every line of `file` parsed as JSON (a stand-in's runs file); an unreadable
// file gives none, a line that is not JSON gives null.
std::vector<base::json::Value> read_json_lines(const std::filesystem::path& file);

// Everything the stream yields until its end (or a read error).
std::string read_to_end(platform::ReadStream& stream);

}  // namespace testing_support
