// The desktop without a display as its tests use it: on the stack of the
// thread that runs its loop, let go of as soon as run() has returned.

#include "testing/fake_desktop.h"

#include <memory>
#include <thread>

#include <gtest/gtest.h>

namespace {

// Whoever posts a task, or asks the loop to end, from another thread is done
// with the desktop by the time the loop can see it: the loop's owner may
// destroy the desktop the moment run() returns. (ThreadSanitizer tells a
// notification that comes after the unlock from one made under the lock in
// every round; the rounds are for the plain builds.)
TEST(FakeDesktopTest, TheLoopsOwnerMayLetItGoAsSoonAsRunReturns) {
  enum class From { APostedTask, AQuit };
  for (From from : {From::APostedTask, From::AQuit}) {
    SCOPED_TRACE(from == From::AQuit ? "a quit from another thread" : "a task it posted");
    for (int round = 0; round < 200; ++round) {
      auto desktop = std::make_unique<testing_support::FakeDesktop>();
      testing_support::FakeDesktop& shared = *desktop;
      std::thread other([&shared, from] {
        if (from == From::AQuit) {
          shared.quit(7);
        } else {
          shared.post([&shared] { shared.quit(7); });
        }
      });
      ASSERT_EQ(desktop->run(), 7);
      desktop.reset();
      other.join();
    }
  }
}

}  // namespace
