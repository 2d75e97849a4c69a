#pragma once

// A one-way signal that ends waits on the outside world: a lookup or a
// transfer that blocks (or suspends) watches it and ends with CANCELLED once
// it fires. The runtime's shutdown fires one for everything it would
// otherwise wait out; the quit fires the one of the name lookups. Copies share
// one signal. Thread-safe.
//
// Kept apart from std::stop_token on purpose: its callbacks' unregistration
// waits through an atomic wait, which loses wake-ups in the Windows tree.

#include <cstdint>
#include <functional>
#include <memory>

namespace base {

// The text of a lookup or transfer ended by a cancellation.
inline constexpr const char* CANCELLED = "cancelled";

class Cancellation {
 public:
  struct State;

  // Keeps a wake-up registered until it goes (or reset() is called). Ending
  // one waits for its wake-up when that is running on another thread, so the
  // wake-up may use what the registering code owns until then.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { reset(); }

    void reset();

   private:
    friend class Cancellation;
    Registration(std::shared_ptr<State> state, std::uint64_t id)
        : state_(std::move(state)), id_(id) {}

    std::shared_ptr<State> state_;
    std::uint64_t id_ = 0;
  };

  Cancellation();

  // Fires the signal: runs every registered wake-up once, on this thread.
  // Later calls do nothing.
  void cancel() const;
  bool cancelled() const;

  // Registers `wake` to run when the signal fires; at once, on this thread,
  // when it has fired already. A wake-up runs under the signal's lock: it must
  // be quick, must not register or end a registration, and must not take a
  // lock whose holder ends a registration of this signal.
  [[nodiscard]] Registration on_cancel(std::function<void()> wake) const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace base
