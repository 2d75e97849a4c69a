/*
 * Wraps an Internet Settings store, logging steps and injecting failures before passing calls on
 * to the real one. Keys opened through it share the log and the failure tables with the recorder
 * through one mutex-guarded Shared object. A step is logged first, then checked for a planned
 * failure, and reaches the inner store if none is set.
 */
#include "testing/recording_internet_settings.h"

namespace testing_support {

class RecordingInternetSettings::Key final : public platform::InternetSettingsKey {
 public:
  Key(std::unique_ptr<platform::InternetSettingsKey> inner, std::shared_ptr<Shared> shared)
      : inner_(std::move(inner)), shared_(std::move(shared)) {}

  Result<std::optional<platform::SettingValue>> read(std::string_view name) override {
    return inner_->read(name);
  }

  Result<void> write(std::string_view name, const platform::SettingValue& value) override {
    // A planned failure returns here, so the inner key keeps its old value although the attempt is
    // in the log.
    if (auto failure = record("write", name); !failure) return failure;
    return inner_->write(name, value);
  }

  Result<void> remove(std::string_view name) override {
    if (auto failure = record("remove", name); !failure) return failure;
    return inner_->remove(name);
  }

 private:
  // The lock covers the log and the lookup but is released before the inner key is called. Names
  // must match those given to fail_change exactly, including case.
  Result<void> record(std::string_view step, std::string_view name) {
    std::lock_guard lock(shared_->mutex);
    shared_->steps.push_back(std::string(step) + " " + std::string(name));
    auto failure = shared_->change_failures.find(std::string(name));
    if (failure != shared_->change_failures.end()) return Error{failure->second};
    return {};
  }

  std::unique_ptr<platform::InternetSettingsKey> inner_;
  std::shared_ptr<Shared> shared_;
};

// The inner store is held by reference and must outlive the recorder, while Shared lives on as
// long as a key still uses it.
RecordingInternetSettings::RecordingInternetSettings(platform::InternetSettingsStore& inner)
    : inner_(inner), shared_(std::make_shared<Shared>()) {}

Result<std::unique_ptr<platform::InternetSettingsKey>> RecordingInternetSettings::open(
    platform::KeyAccess access) {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->steps.push_back(access == platform::KeyAccess::Read ? "open read" : "open write");
    auto failure = shared_->open_failures.find(access);
    if (failure != shared_->open_failures.end()) return Error{failure->second};
  }
  auto key = inner_.open(access);
  if (!key) return key.error();
  return std::unique_ptr<platform::InternetSettingsKey>(
      std::make_unique<Key>(std::move(*key), shared_));
}

void RecordingInternetSettings::notify_changed() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->steps.push_back("notify");
  }
  inner_.notify_changed();
}

std::vector<std::string> RecordingInternetSettings::steps() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->steps;
}

std::vector<std::string> RecordingInternetSettings::changes() const {
  std::vector<std::string> changes;
  // steps() returns a copy made under the lock, so its strings can be moved out without touching
  // the log.
  for (std::string& step : steps()) {
    if (!step.starts_with("open ")) changes.push_back(std::move(step));
  }
  return changes;
}

// Empties the log but leaves planned failures in force.
void RecordingInternetSettings::clear() {
  std::lock_guard lock(shared_->mutex);
  shared_->steps.clear();
}

void RecordingInternetSettings::fail_open(platform::KeyAccess access, std::string message) {
  std::lock_guard lock(shared_->mutex);
  if (message.empty()) {
    shared_->open_failures.erase(access);
  } else {
    shared_->open_failures[access] = std::move(message);
  }
}

// One entry covers both writing and removing the name; an empty message lifts it.
void RecordingInternetSettings::fail_change(std::string name, std::string message) {
  std::lock_guard lock(shared_->mutex);
  if (message.empty()) {
    shared_->change_failures.erase(name);
  } else {
    shared_->change_failures[std::move(name)] = std::move(message);
  }
}

}  // namespace testing_support
