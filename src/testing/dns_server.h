#pragma once

// A name server on 127.0.0.1 (UDP, a port of its own) for resolver tests:
// each name answers with its A and AAAA records at once, after a delay, or
// never; other names are NXDOMAIN. Serves on a thread of its own from
// construction until destruction; names can be added while it runs.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace testing_support {

struct DnsAnswer {
  std::vector<std::string> v4;  // dotted decimal
  std::vector<std::string> v6;  // IPv6 text
  std::chrono::milliseconds delay{0};
  bool never = false;  // no reply at all
};

class DnsServer {
 public:
  DnsServer();
  ~DnsServer();
  DnsServer(const DnsServer&) = delete;
  DnsServer& operator=(const DnsServer&) = delete;

  // `name` (lower case, no final dot) answers from now on as `answer` says.
  void set(const std::string& name, DnsAnswer answer);
  std::uint16_t port() const;
  // "127.0.0.1:<port>", for ResolverConfig::name_servers.
  std::string address() const;
  // Queries received so far.
  std::size_t queries() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace testing_support
