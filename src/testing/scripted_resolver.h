#pragma once

// A UDP name server on 127.0.0.1 whose every reply a test writes itself: each
// query goes to a handler that answers with any number of datagrams, to any
// client seen so far, from the server's own socket or from a stranger's. With
// it tests send wrong ids, foreign sources, malformed replies and held-back
// answers. Serves on a thread of its own from construction to destruction;
// the handler runs on that thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace testing_support {

struct ScriptedQuery {
  std::vector<std::uint8_t> bytes;
  std::size_t client = 0;  // the sender's number, in order of first arrival
};

struct ScriptedDatagram {
  std::vector<std::uint8_t> bytes;
  std::size_t client = 0;
  bool from_stranger = false;  // sent from another socket of 127.0.0.1
};

using ScriptedHandler = std::function<std::vector<ScriptedDatagram>(const ScriptedQuery& query)>;

class ScriptedResolver {
 public:
  explicit ScriptedResolver(ScriptedHandler handler);
  ~ScriptedResolver();
  ScriptedResolver(const ScriptedResolver&) = delete;
  ScriptedResolver& operator=(const ScriptedResolver&) = delete;

  // "127.0.0.1:<port>".
  std::string address() const;
  // Queries received so far (counted as they arrive, before the handler runs).
  std::size_t queries() const;
  // Sends `datagrams` from the server's thread, for replies a test holds back.
  void send(std::vector<ScriptedDatagram> datagrams);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// DNS reply helpers for handlers. A record of the reply's answer section.
struct DnsRecord {
  std::uint16_t type = 1;
  std::vector<std::uint8_t> data;
};

// A reply to `query` (its id and question copied) with `rcode` and `answers`,
// each owned by a pointer to the question's name.
std::vector<std::uint8_t> dns_reply(const std::vector<std::uint8_t>& query,
                                    const std::vector<DnsRecord>& answers, std::uint8_t rcode = 0);

// The A record of a dotted-decimal IPv4 address.
DnsRecord a_record(const std::string& address);

}  // namespace testing_support
