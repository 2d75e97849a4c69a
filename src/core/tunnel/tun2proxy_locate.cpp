/*
 * Finds the tunnel helper's executable on disk and makes sure a usable wintun.dll lies in its
 * folder. default_locations names the folders, locate_tun2proxy picks the first helper file it
 * meets in them, and ensure_wintun_dll_next_to takes that path and decides whether the library
 * beside it can stay or is replaced from a bundled copy. The expected digests come in from the
 * build as macros, and baked_digests hands them on. No state is kept between calls: each one looks
 * at the file system afresh.
 */
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/log.h"
#include "base/utf8.h"
#include "core/engine/sidecar.h"
#include "core/tunnel/tun2proxy_internal.h"
#include "core/tunnel/tun2proxy_runner.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "platform/tun_mode.h"

#ifndef TESSAL_TUN2PROXY_SHA256
#define TESSAL_TUN2PROXY_SHA256 ""
#endif
#ifndef TESSAL_WINTUN_SHA256
#define TESSAL_WINTUN_SHA256 ""
#endif
#ifdef TESSAL_TUNNEL_DIGESTS_REQUIRED
// sizeof of a string literal counts its terminating null, so an empty literal has size 1 and a
// digest of 64 characters has size 65; "> 1" thus means "not empty".
static_assert(sizeof(TESSAL_TUN2PROXY_SHA256) > 1 && sizeof(TESSAL_WINTUN_SHA256) > 1,
              "A release build needs the shipped tunnel helper's and wintun.dll's digests: "
              "configure with -DTESSAL_TUN2PROXY_SHA256_X86_64=<sha256> and "
              "-DTESSAL_WINTUN_SHA256=<sha256>");
#endif

namespace core::tun2proxy_runner {
namespace {

namespace fs = std::filesystem;

// The order is a preference: within one group of folders an earlier name wins over a later one.
constexpr const char* TUN2PROXY_NAMES[] = {"tun2proxy.exe", "tun2proxy-x86_64-pc-windows-gnu.exe",
                                           "tun2proxy-i686-pc-windows-gnu.exe",
                                           "tun2proxy-bin.exe"};

}  // namespace

Digests baked_digests() { return Digests{TESSAL_TUN2PROXY_SHA256, TESSAL_WINTUN_SHA256}; }

Locations default_locations() {
  Locations locations;
  if (auto exe = platform::current_exe(); exe && exe->has_parent_path()) {
    locations.exe_dir = exe->parent_path();
    locations.resource_dir = exe->parent_path();
  }
  return locations;
}

// The executable's folder is searched for every name before the resource folder is looked at.
// There the name counts more than the folder: tun2proxy.exe in "binaries" is chosen over
// tun2proxy-bin.exe directly in resource_dir.
std::optional<fs::path> locate_tun2proxy(const Locations& locations) {
  auto exists = [](const fs::path& path) {
    std::error_code error;
    // symlink_status does not follow a link, so a link whose target is gone still counts as found.
    return fs::exists(fs::symlink_status(path, error));
  };
  // This system's own file name last (on Windows it is one of the four).
  std::vector<std::string_view> names(std::begin(TUN2PROXY_NAMES), std::end(TUN2PROXY_NAMES));
  if (std::find(names.begin(), names.end(), platform::tun_mode::helper_file_name()) ==
      names.end()) {
    names.push_back(platform::tun_mode::helper_file_name());
  }
  if (locations.exe_dir) {
    for (std::string_view name : names) {
      const fs::path candidate = *locations.exe_dir / base::utf8::to_path(name);
      if (exists(candidate)) return candidate;
    }
  }
  if (!locations.resource_dir) return std::nullopt;
  for (std::string_view name : names) {
    for (const fs::path& dir : {*locations.resource_dir, *locations.resource_dir / "binaries"}) {
      const fs::path candidate = dir / base::utf8::to_path(name);
      if (exists(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

// Succeeds at once when the target can stay. Otherwise the first candidate that exists and is
// large enough is the only one tried: if placing or checking it fails, the call ends with that
// error and later candidates are not used.
Result<void> ensure_wintun_dll_next_to(const fs::path& tun2proxy, const Locations& locations,
                                       const std::string& wintun_digest) {
  if (!tun2proxy.has_parent_path()) return Error{"tun2proxy.exe has no parent dir"};
  const fs::path target = tun2proxy.parent_path() / "wintun.dll";

  // Listed in order of preference. With default_locations both folders are the same, so some paths
  // appear twice; that only costs a second look, but the count in the last error includes them (4
  // + 3 = 7).
  std::vector<fs::path> candidates;
  if (locations.exe_dir) {
    const fs::path& exe = *locations.exe_dir;
    candidates.push_back(exe / "wintun.dll");
    candidates.push_back(exe / "resources" / "_up_" / "binaries" / "wintun.dll");
    candidates.push_back(exe / "resources" / "binaries" / "wintun.dll");
    candidates.push_back(exe / "resources" / "wintun.dll");
  }
  if (locations.resource_dir) {
    const fs::path& resources = *locations.resource_dir;
    candidates.push_back(resources / "wintun.dll");
    candidates.push_back(resources / "binaries" / "wintun.dll");
    candidates.push_back(resources / "_up_" / "binaries" / "wintun.dll");
  }

  // What is wrong with the target, when it exists but cannot be used as it is.
  std::optional<std::string> target_fault;
  std::error_code error;
  if (fs::exists(target, error)) {
    // On failure file_size returns the largest uintmax_t, which would pass a minimum-size test;
    // this is why the error is looked at together with the size below.
    const std::uintmax_t size = fs::file_size(target, error);
    if (!wintun_digest.empty()) {
      // The digest decides, not the size.
      auto checked = core::sidecar::verify_file_against_baked_hash(target, wintun_digest);
      if (checked) return {};
      base::log::warn(LOG_TARGET,
                      "[tun2proxy] wintun.dll at target does not match its digest ({}) — will "
                      "overwrite",
                      checked.error().message);
      // Kept for the end: if no candidate can replace the file, the caller learns why the present
      // one was refused instead of "not found".
      target_fault = checked.error().message;
    } else if (!error && size >= MIN_WINTUN_BYTES) {
      // Without a digest the size picks this branch, but the check still has the last word: its
      // error is returned as it is, and no candidate is tried.
      return core::sidecar::verify_file_against_baked_hash(target, wintun_digest);
    } else {
      base::log::warn(LOG_TARGET,
                      "[tun2proxy] wintun.dll at target is too small ({} bytes) — will overwrite",
                      error ? 0 : size);
    }
  }

  // Resolves the folder only, because the file itself may not exist yet; canonical fails on a
  // missing path.
  auto canonical_dll = [](const fs::path& file) -> std::optional<fs::path> {
    std::error_code failed;
    fs::path dir = fs::canonical(file.parent_path(), failed);
    if (failed) return std::nullopt;
    return dir / "wintun.dll";
  };
  const std::optional<fs::path> canonical_target = canonical_dll(target);

  for (const fs::path& candidate : candidates) {
    // The target was missing or refused by now, so it cannot serve as its own source. Comparing
    // resolved folders also catches the same place written in two ways.
    if (canonical_target && canonical_dll(candidate) == canonical_target) continue;
    std::error_code failed;
    if (!fs::exists(candidate, failed)) continue;
    const std::uintmax_t size = fs::file_size(candidate, failed);
    if (failed || size < MIN_WINTUN_BYTES) {
      base::log::warn(LOG_TARGET,
                      "[tun2proxy] candidate src too small (likely stub): {} ({} bytes) — skipping",
                      base::utf8::path_text(candidate), failed ? 0 : size);
      continue;
    }
    // Copied beside the target, then renamed over it: on Windows a copy over
    // an existing file fails ("File exists").
    const fs::path staging = target.parent_path() / ".wintun.dll.tmp";
    // A staging file left by an interrupted call would make copy_file fail, as it refuses an
    // existing destination by default.
    fs::remove(staging, failed);
    Result<void> placed = Error{""};
    if (fs::copy_file(candidate, staging, failed)) {
      placed = platform::replace_file(staging, target);
    } else {
      placed = Error{failed.message()};
    }
    if (!placed) {
      fs::remove(staging, failed);
      return Error{"copy wintun.dll " + base::utf8::path_text(candidate) + " -> " +
                   base::utf8::path_text(target) + " failed: " + placed.error().message};
    }
    if ((void)fs::file_size(target, failed); failed) {
      return Error{"verify failed: " + failed.message()};
    }
    if (auto checked = core::sidecar::verify_file_against_baked_hash(target, wintun_digest);
        !checked) {
      return Error{"wintun.dll " + checked.error().message};
    }
    return {};
  }
  if (target_fault) return Error{"wintun.dll " + *target_fault};
  return Error{"wintun.dll not found in any of " + std::to_string(candidates.size()) +
               " bundle locations searched"};
}

}  // namespace core::tun2proxy_runner
