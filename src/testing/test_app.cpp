#include "testing/test_app.h"

namespace testing_support {

TestApp::TestApp()
    : shared_(std::make_shared<Shared>()),
      handle_(
          [shared = shared_, dir = dir_.path() / "data"]() -> Result<std::filesystem::path> {
            std::lock_guard lock(shared->mutex);
            if (!shared->data_dir_failure.empty()) return Error{shared->data_dir_failure};
            return dir;
          },
          [shared = shared_](std::string_view name,
                             const base::json::Value& payload) -> Result<void> {
            std::lock_guard lock(shared->mutex);
            if (!shared->emit_failure.empty()) return Error{shared->emit_failure};
            shared->events.push_back({std::string(name), payload});
            return {};
          }) {}

std::vector<EmittedEvent> TestApp::events() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->events;
}

void TestApp::fail_emits(std::string message) {
  std::lock_guard lock(shared_->mutex);
  shared_->emit_failure = std::move(message);
}

void TestApp::fail_data_dir(std::string message) {
  std::lock_guard lock(shared_->mutex);
  shared_->data_dir_failure = std::move(message);
}

}  // namespace testing_support
