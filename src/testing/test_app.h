#pragma once

// An application handle over a fresh temporary data directory, recording the
// events it is asked to emit. For tests only.

#include <mutex>
#include <string>
#include <vector>

#include "base/app_handle.h"
#include "testing/temp_dir.h"

namespace testing_support {

struct EmittedEvent {
  std::string name;
  base::json::Value payload;
};

class TestApp {
 public:
  // The data directory is <temp>/data and is not created until a store asks.
  TestApp();

  const base::AppHandle& handle() const { return handle_; }
  std::filesystem::path data_dir() const { return dir_.path() / "data"; }
  std::vector<EmittedEvent> events() const;

  // Makes every later emit fail with `message` (empty: succeed again).
  void fail_emits(std::string message);
  // Makes the data-directory resolver fail with `message` (empty: succeed again).
  void fail_data_dir(std::string message);

 private:
  struct Shared {
    std::mutex mutex;
    std::vector<EmittedEvent> events;
    std::string emit_failure;
    std::string data_dir_failure;
  };

  TempDir dir_;
  std::shared_ptr<Shared> shared_;
  base::AppHandle handle_;
};

}  // namespace testing_support
