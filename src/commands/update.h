#pragma once

// The update check: reads the published version from the update manifest and
// tells whether it is newer than this build. It downloads nothing else,
// installs nothing and stores nothing; the download page is a constant of the
// build, never taken from the manifest. Calls may overlap; any thread.

#include <optional>
#include <string>
#include <string_view>

#include "base/app_handle.h"
#include "base/json_record.h"
#include "base/result.h"
#include "runtime/runtime.h"

namespace commands::update {

// The version of this build, compared with the manifest's.
inline constexpr std::string_view CURRENT_VERSION = "0.2.0";
// The download page the update banner opens.
inline constexpr std::string_view UPDATE_DOWNLOAD_URL = "https://tessal.app/downloads";
// The time limit of the manifest request, body included.
inline constexpr std::chrono::seconds MANIFEST_TIMEOUT{10};

// The manifest body: {"version": "<text>"}; other keys are ignored.
struct RemoteVersionInfo {
  std::string version;

  static constexpr std::string_view JSON_NAME = "RemoteVersionInfo";
  static constexpr auto json_fields() {
    return std::make_tuple(base::json::field("version", &RemoteVersionInfo::version));
  }
};

// The answer when a newer version is published.
struct UpdateInfo {
  std::string current_version;
  std::string latest_version;  // as the manifest gives it; shown as text only
  std::string download_url;

  friend bool operator==(const UpdateInfo&, const UpdateInfo&) = default;

  static constexpr std::string_view JSON_NAME = "UpdateInfo";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::make_tuple(field("current_version", &UpdateInfo::current_version),
                           field("latest_version", &UpdateInfo::latest_version),
                           field("download_url", &UpdateInfo::download_url));
  }
};

// Whether `latest` is newer than `current`, comparing their dot-separated
// numbers (leading lowercase "v"s dropped, pieces that are not numbers
// skipped, missing places counting as 0); "Invalid version: {}" for a text
// without any number.
Result<bool> is_newer(std::string_view latest, std::string_view current);

// Fetches the manifest from the settings' update_manifest_url and answers an
// UpdateInfo when its version is newer, nothing otherwise. A manifest that is
// not valid is an error ("HTTP {}", "Failed to fetch {}: {}", "Failed to parse
// version.json: {}", "Invalid version: {}").
base::runtime::Task<Result<std::optional<UpdateInfo>>> check_for_updates(base::AppHandle app);

}  // namespace commands::update
