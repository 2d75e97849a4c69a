#include "testing/standin.h"

#include <fstream>

#include "testing/files.h"

namespace testing_support {

std::pair<std::string, std::string> write_standin_script(const std::filesystem::path& file,
                                                         const base::json::Value& script) {
  write_file(file, base::json::to_compact(script));
  return {STANDIN_SCRIPT_ENV, file.string()};
}

std::vector<base::json::Value> read_json_lines(const std::filesystem::path& file) {
  std::vector<base::json::Value> values;
  std::ifstream in(file, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto value = base::json::parse(line);
    values.push_back(value ? *value : base::json::Value());
  }
  return values;
}

std::string read_to_end(platform::ReadStream& stream) {
  std::string bytes;
  char buffer[4096];
  for (;;) {
    auto got = stream.read(buffer);
    if (!got || *got == 0) return bytes;
    bytes.append(buffer, *got);
  }
}

}  // namespace testing_support
