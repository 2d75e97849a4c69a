#pragma once

// Pasted share links to new servers, and the automatic choice of the fastest
// server, and the concurrent latency test of many servers. Nothing here
// stores, logs or locks; parse_link reads only the clock and the random source.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/form_urlencoded.h"
#include "base/result.h"
#include "runtime/runtime.h"
#include "server/ping.h"
#include "server/server.h"
#include "subscription/formats.h"

namespace server::manager {

// One link of any supported scheme (white space around it ignored) to a new
// Server: a fresh id, no subscription, no latencies, "available", added now.
Result<Server> parse_link(std::string_view link);

// A vless link to a new Server. Unlike the subscription path, a "+" in the
// name stays a "+" (pasted links are not form-encoded).
Result<Server> parse_vless_link(std::string_view link);

// The value of the first pair named exactly `key`, or nothing.
std::optional<std::string> qp(const base::form_urlencoded::Pairs& pairs, std::string_view key);

// Copies every connection field of a parsed link or document entry onto
// `server` (the linked fields of Server::fields()); its id, subscription,
// latencies, status, time added and favourite flag stay as they are.
void apply_parsed_fields(Server& server, const subscription::formats::ParsedServer& parsed);

// A new Server holding the link fields of `parsed`: a fresh id, no
// subscription, no latencies, "available", added now, not a favourite. Fails
// only when no id can be made.
Result<Server> server_from_parsed(const subscription::formats::ParsedServer& parsed);

// The server with the lowest ping (the first of equals), or the first server
// when none has a ping; "No servers available" for an empty list. The
// pointer is into `servers`.
Result<const Server*> auto_select_best(std::span<const Server> servers);

// One server's probe outcome: its id and a latency or the probe's error.
using TestOutcome = std::pair<std::string, Result<std::uint64_t>>;

// Probes every server with server::ping::tcp_ping, at most `concurrency` at a
// time, and answers one outcome per server in the order the probes finished.
// A probe that throws gives the id "unknown" and "Task panicked: {}".
base::runtime::Task<std::vector<TestOutcome>> test_all_servers(ping::ProbeContext context,
                                                               std::vector<Server> servers,
                                                               std::size_t concurrency,
                                                               std::uint64_t timeout_ms);

}  // namespace server::manager
