/*
 * Makes a uniquely named directory under the system's temporary folder for the life of one object
 * and deletes the whole tree with it.
 */
#include "testing/temp_dir.h"

#include <atomic>
#include <string>
#include <system_error>

#include "base/utf8.h"
#include "platform/paths.h"
#include "platform/random.h"

namespace testing_support {

TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  std::byte bytes[4];
  (void)platform::random_bytes(bytes);  // Only makes the name less predictable.
  unsigned salt = 0;
  // Reads the bytes as one base-256 number, first byte highest: 0, 0, 1, 2 give 258.
  for (std::byte b : bytes) salt = salt * 256 + static_cast<unsigned>(b);
  path_ = std::filesystem::temp_directory_path() /
          base::utf8::to_path("tessal-test-" + std::to_string(platform::process_id()) + "-" +
                              std::to_string(counter++) + "-" + std::to_string(salt));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace testing_support
