#include "testing/files.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "base/utf8.h"

namespace testing_support {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::filesystem::path& path, std::string_view text) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> kept_aside(const std::filesystem::path& dir, std::string_view name) {
  const std::string prefix = std::string(name) + ".corrupt-";
  std::vector<std::filesystem::path> paths;
  std::error_code error;
  for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end;
       it.increment(error)) {
    if (base::utf8::path_text(it->path().filename()).rfind(prefix, 0) == 0)
      paths.push_back(it->path());
  }
  std::sort(paths.begin(), paths.end());
  std::vector<std::string> contents;
  for (const auto& path : paths) contents.push_back(read_file(path));
  return contents;
}

}  // namespace testing_support
