#pragma once

// Process-wide facts about the running engine that several modules share: the
// port of its local controller API and the secret that guards it. The connect
// flow stores the allocated port before it generates a document; the
// generator (core/config_gen.h) makes a new secret for every document and
// stores it here; whoever talks to the controller sends it as
// "Authorization: Bearer <secret>". Any thread.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace core::sidecar {

// TCP port of the controller API on 127.0.0.1; 9090 until first written.
inline std::atomic<std::uint16_t> CLASH_API_PORT{9090};

// The controller secret of the most recently generated document; empty until
// the first one.
class ClashApiSecret {
 public:
  std::string get() const {
    std::lock_guard lock(mutex_);
    return secret_;
  }
  void set(std::string secret) {
    std::lock_guard lock(mutex_);
    secret_ = std::move(secret);
  }

 private:
  mutable std::mutex mutex_;
  std::string secret_;
};

inline ClashApiSecret CLASH_API_SECRET;

}  // namespace core::sidecar
