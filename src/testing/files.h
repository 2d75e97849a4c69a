#pragma once

// Whole-file reads and writes for tests.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

// The file's bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Writes `text` as the whole file, creating its directory first.
void write_file(const std::filesystem::path& path, std::string_view text);

// The contents of the copies of `name` that the stores moved aside in `dir`
// ("<name>.corrupt-<stamp>"), in name order.
std::vector<std::string> kept_aside(const std::filesystem::path& dir, std::string_view name);

}  // namespace testing_support
