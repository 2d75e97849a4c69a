/*
 * Gives the process a fresh folder named after its pid, first sweeping out sibling folders whose
 * pid is no longer alive. File system errors are swallowed, and the path is returned either way.
 */
#include "platform/linux/tray_folder.h"

#include <charconv>
#include <string>
#include <system_error>

namespace platform {

std::filesystem::path make_run_folder(const std::filesystem::path& parent, int own_pid,
                                      const std::function<bool(int pid)>& alive) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(parent, error)) {
    const std::string name = entry.path().filename().string();
    int pid = 0;
    auto [end, failure] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // The whole name must be a positive number: "12ab" parses as 12 but stops before "ab", so it
    // is skipped.
    if (failure != std::errc() || end != name.data() + name.size() || pid <= 0) continue;
    std::error_code ignored;
    if (!entry.is_directory(ignored) || entry.is_symlink(ignored)) continue;
    // The own pid is tested first because alive would report it as running and keep the stale
    // folder.
    if (pid == own_pid || !alive(pid)) std::filesystem::remove_all(entry.path(), ignored);
  }
  const std::filesystem::path folder = parent / std::to_string(own_pid);
  std::filesystem::create_directories(folder, error);
  std::filesystem::permissions(parent, std::filesystem::perms::owner_all, error);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all, error);
  return folder;
}

}  // namespace platform
