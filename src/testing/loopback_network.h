#pragma once

// The network that download tests run in: names under ".test" resolve to
// 127.0.0.1 unless mapped otherwise, other names do not resolve at all (no
// lookup ever leaves the process), only 127.0.0.1 may be connected to, and
// every connection binds its local end to 127.0.0.1, so nothing can reach
// another machine even when a check is broken. Literal-address checks of the
// fetcher still use the real private-address table. Thread-safe.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/ip_address.h"
#include "platform/resolver.h"
#include "runtime/services.h"

namespace testing_support {

class LoopbackNetwork {
 public:
  LoopbackNetwork();

  // `host` (a name, or an IP literal without brackets) resolves to
  // `addresses` (numeric) from now on.
  void map(const std::string& host, std::vector<std::string> addresses);
  // Lookups of `host` take `duration` (cut short by the lookup's deadline).
  void delay(const std::string& host, std::chrono::milliseconds duration);
  // The hosts looked up so far, in order.
  std::vector<std::string> lookups() const;

  // The resolver over this network's table; it answers on a thread of its own.
  std::shared_ptr<platform::Resolver> resolver() const { return resolver_; }
  // Connections only to 127.0.0.1, from 127.0.0.1.
  base::NetworkPolicy policy() const;

  struct Table {
    mutable std::mutex mutex;
    std::map<std::string, std::vector<std::string>> addresses;
    std::map<std::string, std::chrono::milliseconds> delays;
    std::vector<std::string> lookups;
  };

 private:
  std::shared_ptr<Table> table_;
  std::shared_ptr<platform::Resolver> resolver_;
};

}  // namespace testing_support
