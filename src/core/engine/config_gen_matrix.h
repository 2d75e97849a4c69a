#pragma once

// A wide matrix of generator inputs, shared by the tests that check the
// documents: every protocol with each transport and security, IPv4, IPv6 and
// host-name addresses, odd names and ids, every rule kind (mixed case, empty
// values, bare addresses, IPv6 ranges) with the built-in presets' rules, the
// three routing modes, TUN on and off, and several DNS settings. For tests
// only.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/engine/config_gen.h"
#include "routing/routing.h"
#include "server/server.h"

namespace core::config_gen::matrix {

struct Matrix {
  std::vector<server::Server> servers;
  // The servers left out of the selector, by id, with the generator's reason.
  std::map<std::string, std::string> refused;
};

// The servers, with values the engine accepts for their protocols, and those
// the generator leaves out (a Shadowsocks server with TLS or a transport, an
// empty address, port 0).
Matrix build_matrix();

// Every rule kind under every action, one rule with them all, rules whose
// every value is empty, a catch-all, then the rules of each preset.
std::vector<routing::RoutingRule> matrix_rules();

// A server holding one value the engine refuses, and the generator's reason.
struct RefusedCase {
  const char* name;
  server::Server server;  // id "x"
  const char* message;
};

// One case for each value core::engine_rules refuses, several at the edges.
std::vector<RefusedCase> engine_refused_cases();

// Servers the engine loads but can never connect through, each with the
// generator's reason for leaving it out: a transport it would drop, an
// address no dialer can use.
std::vector<RefusedCase> unconnectable_cases();

// Servers whose values sit just inside the same rules: the engine loads them
// (braced and URN TUIC uuids, an alpn, an international name among them).
std::vector<server::Server> engine_edge_servers();

// A route rule's ip_cidr value and whether the engine loads it.
struct IpCidrCase {
  const char* value;
  bool accepted;
};

std::vector<IpCidrCase> ip_cidr_cases();

// One document's options besides its servers and rules.
struct DocumentCase {
  routing::RoutingMode mode;
  bool tun;
  const char* dns_remote;
  const char* dns_direct;
};

// Every routing mode with TUN on and off and each DNS setting.
std::vector<DocumentCase> document_cases();

// The options of `document_case` with `rules`, on a fixed SOCKS port.
DocumentOptions options_for(const DocumentCase& document_case,
                            const std::vector<routing::RoutingRule>& rules);

}  // namespace core::config_gen::matrix
