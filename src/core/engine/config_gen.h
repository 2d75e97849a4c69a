#pragma once

// The sing-box configuration document (engine 1.12.x): one outbound per server
// behind the selector `proxy-out`, the fixed outbounds `direct` and `block`,
// the route built from the routing mode and rules, three DNS servers, the
// SOCKS and HTTP inbounds on 127.0.0.1 and the controller API with a fresh
// secret. The builders are pure (the ports come in the options); any
// thread, also concurrently. Log target
// "tessal_lib::core::config_gen".

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "routing/routing.h"
#include "server/server.h"

namespace core::config_gen {

using Value = base::json::Value;

// The fixed tags that the connection flows and the controller calls rely on.
inline constexpr const char* SELECTOR_TAG = "proxy-out";
inline constexpr const char* DIRECT_TAG = "direct";
inline constexpr const char* BLOCK_TAG = "block";

// One server as an engine outbound, tagged "proxy-out". Errors: "Unsupported
// protocol: {}" and the protocol's missing-credential texts ("Shadowsocks
// server has no method configured", ...), then "Unsupported transport: {}"
// (a transport other than ws or grpc, "tcp" and "raw" being none, for the
// protocols that carry one) and the refusals of server::dialable_address,
// server::ascii_server_name and server::ascii_host_header. The address, the
// TLS server name and a WebSocket Host header are written in their ASCII form
// (an international name percent-encoded or in Unicode becomes its IDNA
// form), a bracketed IPv6 address without its brackets, a zoned one as
// "fe80::1%eth0" (its TLS server name, unless the record gives one, without
// the zone). A
// TUIC uuid in braces or as a URN is written plain, and a TUIC record's alpn
// ("h3") goes into its tls object as a list.
Result<Value> build_outbound(const server::Server& server);

// Sets "tls" when the server's tls flag is true: server name (sni when set,
// else the address), uTLS with the fingerprint (default "chrome") and REALITY
// when a public key is set.
void apply_tls(Value& outbound, const server::Server& server);

// Sets "transport" for transport_type "ws" (path, Host header) or "grpc"
// (service name); any other type leaves the outbound as it is (build_outbound
// refuses the types it does not know). A ws path whose
// query holds "ed=N" (the early-data form of share links) is written without
// it, with max_early_data N in the Sec-WebSocket-Protocol header.
void apply_transport(Value& outbound, const server::Server& server);

// The route for a mode: in rules mode one engine rule per enabled rule (values
// grouped by condition type) and auto_detect_interface; "final" is
// "proxy-out", or "direct" in direct mode. Domain, suffix and keyword values
// are written in lower case (the engine lower-cases the host and compares
// plainly). Empty values are dropped, and so is an ip_cidr value the engine
// would refuse (engine_rules::is_ip_cidr; with a warning naming the value and
// the rule); a rule whose every value was dropped is skipped with a warning,
// since a rule without conditions matches everything
// (a rule given no conditions at all is written as a catch-all). The two fixed
// rules are added by build_dns_route_inbounds.
Value build_route(routing::RoutingMode mode, const std::vector<routing::RoutingRule>& rules);

struct DnsRouteInbounds {
  Value dns;
  Value inbounds;
  Value route;
};

// The DNS section (a user value that is not an IP literal after trimming,
// IPv4, IPv6 or an IPv6 one with a zone, in brackets or not, falls back to
// the built-in DoH server, with a "[dns]" warning unless it is blank), the
// SOCKS inbound on `socks_port` and the HTTP one on the next port,
// and `route` completed with the sniff and hijack-dns rules and the default
// domain resolver. The caller checks that `socks_port` leaves room (see
// check_socks_port).
DnsRouteInbounds build_dns_route_inbounds(std::uint16_t socks_port, Value route,
                                          const std::string& dns_remote,
                                          const std::string& dns_direct);

// Refuses a SOCKS port of 0, and 65535, which leaves no port for the HTTP
// inbound.
Result<void> check_socks_port(std::uint16_t socks_port);

// What a document is generated for besides its servers; the connection flows
// fill it from the settings, the allocated SOCKS port and the routing store.
struct DocumentOptions {
  // The SOCKS inbound's port; the HTTP inbound takes the next one.
  std::uint16_t socks_port = 1080;
  // The controller's port on 127.0.0.1: the engine record's CLASH_API_PORT,
  // read once by the caller for the whole document.
  std::uint16_t clash_api_port = 9090;
  routing::RoutingMode mode = routing::RoutingMode::Global;
  // Read in rules mode only.
  std::vector<routing::RoutingRule> rules;
  // In TUN mode the route detects the outgoing interface in every mode, so
  // that the engine's own direct sockets never loop back into the tunnel.
  bool tun_mode = false;
  std::string dns_remote;
  std::string dns_direct;
  // Does not change the document: the hijack-dns rule is always written.
  bool dns_hijack = false;
};

// The whole document for every server, with `selected_id` as the selector's
// default. A server that cannot be built (missing credential, unsupported
// protocol, a value the engine refuses (core/engine/engine_rules.h), an
// address it cannot dial (server/address.h: "Server address is empty", ...),
// port 0 ("Server port is 0"), an empty id ("Server id is empty"), an id used
// by an earlier server or a fixed tag) is left out with a warning naming it and the
// field; generation fails only when the selected server is such a server
// (with its own message), when no server has `selected_id` ("Selected server
// '{}' not found in server list"), when the list is empty ("No servers
// available for selector config") or when the port is refused. Makes a new
// controller secret and writes it into the document; it becomes the secret in
// use (the engine record's CLASH_API_SECRET) only when an engine started with the
// document answers.
Result<Value> generate_selector_config(const std::vector<server::Server>& servers,
                                       const std::string& selected_id,
                                       const DocumentOptions& options);

// The single-server variant: outbounds are [the server's outbound tagged
// "proxy-out", direct, block], no selector. Errors are those of build_outbound,
// of the engine's rules and of the port check.
Result<Value> generate_vless_config(const server::Server& server, const DocumentOptions& options);

// A deep copy of `document` in which the value of every member named "psk",
// "uuid", "password", "short_id", "public_key", "private_key", "obfs_password"
// or "secret", at any depth, is replaced by "***". Every log line that shows a
// document shows this form.
Value redact_singbox_config(const Value& document);

// The non-empty text values that redact_singbox_config masks, in document
// order (repeats kept).
std::vector<std::string> singbox_config_secrets(const Value& document);

}  // namespace core::config_gen
