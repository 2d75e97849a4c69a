#pragma once

// Whole-file reads and writes for tests.

#include <filesystem>
#include <string>
#include <string_view>

namespace testing_support {

// The file's bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Writes `text` as the whole file, creating its directory first.
void write_file(const std::filesystem::path& path, std::string_view text);

}  // namespace testing_support
