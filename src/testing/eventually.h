#pragma once

// Waiting in real time for something another thread or process brings about.
// For tests only.

#include <chrono>
#include <thread>

namespace testing_support {

// Polls `condition` every few milliseconds until it holds (true) or `limit`
// has passed (false, after one last look).
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace testing_support
