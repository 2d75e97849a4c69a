#pragma once

// An Internet Settings store in front of another one that records what is done
// to it ("open read", "open write", "write ProxyEnable", "remove ProxyServer",
// "notify") and fails chosen steps with a given text. For tests only.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/internet_settings.h"

namespace testing_support {

class RecordingInternetSettings final : public platform::InternetSettingsStore {
 public:
  explicit RecordingInternetSettings(platform::InternetSettingsStore& inner);

  Result<std::unique_ptr<platform::InternetSettingsKey>> open(platform::KeyAccess access) override;
  void notify_changed() override;

  // The steps since the last clear, in order. Reads are not recorded.
  std::vector<std::string> steps() const;
  // The steps that change something: writes, removals and notifications.
  std::vector<std::string> changes() const;
  void clear();

  // Makes opening with `access` fail with `message` (empty: succeed again).
  void fail_open(platform::KeyAccess access, std::string message);
  // Makes writing or removing the value `name` fail with `message`.
  void fail_change(std::string name, std::string message);

 private:
  class Key;
  struct Shared {
    mutable std::mutex mutex;
    std::vector<std::string> steps;
    std::map<platform::KeyAccess, std::string> open_failures;
    std::map<std::string, std::string> change_failures;
  };

  platform::InternetSettingsStore& inner_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace testing_support
