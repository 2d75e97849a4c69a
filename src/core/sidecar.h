#pragma once

// Process-wide facts about the running engine that several modules share: its
// local ports and the secret that guards its controller API. The connect
// flow stores the allocated ports before it generates a document; the
// generator (core/config_gen.h) makes a new secret for every document and
// stores it here; whoever talks to the controller sends it as
// "Authorization: Bearer <secret>". Any thread.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace core::sidecar {

// The engine's local ports on 127.0.0.1 that the last connect allocated: the
// SOCKS inbound, the HTTP inbound and the controller API. They keep their
// values after a disconnect; 1080, 1081 and 9090 until first written.
inline std::atomic<std::uint16_t> ACTIVE_SOCKS_PORT{1080};
inline std::atomic<std::uint16_t> ACTIVE_HTTP_PORT{1081};
inline std::atomic<std::uint16_t> CLASH_API_PORT{9090};

// Stores the three ports, in this order.
inline void set_active_ports(std::uint16_t socks, std::uint16_t http, std::uint16_t clash_api) {
  ACTIVE_SOCKS_PORT = socks;
  ACTIVE_HTTP_PORT = http;
  CLASH_API_PORT = clash_api;
}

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
