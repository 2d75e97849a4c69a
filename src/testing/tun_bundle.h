#pragma once

// A bundle with a tunnel helper, as the program ships it on this system: the
// helper under this system's file name (platform::tun_mode::helper_file_name)
// and, only where the helper loads one, a wintun.dll of the driver's size;
// the runner's settings pointed at it with the digests of both. For tests
// only.

#include <filesystem>
#include <string>

#include "base/utf8.h"
#include "core/tunnel/tun2proxy_runner.h"
#include "platform/sha256.h"
#include "platform/tun_mode.h"
#include "testing/files.h"

namespace testing_support {

// Installs `helper` into `dir` (made when missing) and fills `settings`'
// locations and digests; returns the installed helper's path.
inline std::filesystem::path install_tun_bundle(const std::filesystem::path& dir,
                                                const std::filesystem::path& helper,
                                                core::tun2proxy_runner::RunnerSettings& settings) {
  namespace fs = std::filesystem;
  auto digest_of = [](const fs::path& path) {
    auto digest = platform::sha256_file(path);
    return digest ? platform::to_hex(*digest) : std::string();
  };
  fs::create_directories(dir);
  const fs::path installed = dir / base::utf8::to_path(platform::tun_mode::helper_file_name());
  fs::copy_file(helper, installed, fs::copy_options::overwrite_existing);
  settings.locations = {dir, dir};
  settings.digests = {digest_of(installed), ""};
  if (platform::tun_mode::needs_wintun_dll()) {
    write_file(dir / "wintun.dll", std::string(60'000, 'w'));
    settings.digests.wintun = digest_of(dir / "wintun.dll");
  }
  return installed;
}

}  // namespace testing_support
