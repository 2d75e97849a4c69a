#pragma once

// The server commands of the interface's server screens: latency tests outside
// the tunnel (one server, all servers, the automatic choice), the URL test
// through the engine, favourites and manual entry from a pasted link. They
// change only servers.json, each change one cycle under the servers lock, and
// never look at the connection state. Coroutines on the runtime's workers;
// calls may overlap.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/app_handle.h"
#include "base/json_record.h"
#include "base/result.h"
#include "runtime/runtime.h"
#include "server/ping.h"
#include "server/server.h"

namespace commands::server {

// The fixed settings of the latency tests.
inline constexpr std::size_t TEST_CONCURRENCY = 10;
inline constexpr std::uint64_t PROBE_TIMEOUT_MS = 5000;
inline constexpr std::uint64_t URL_TEST_TIMEOUT_MS = 10000;

// One server's outcome in the answer of test_all_servers.
struct ServerTestResult {
  std::string id;
  std::optional<std::uint64_t> latency;
  std::optional<std::string> error;

  friend bool operator==(const ServerTestResult&, const ServerTestResult&) = default;

  static constexpr std::string_view JSON_NAME = "ServerTestResult";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::make_tuple(field("id", &ServerTestResult::id),
                           field("latency", &ServerTestResult::latency),
                           field("error", &ServerTestResult::error));
  }
};

// The probe's context from the settings: the services and the two resolvers
// (their defaults when the settings cannot be read).
::server::ping::ProbeContext probe_context(const base::AppHandle& app);

// Probes the server `id` and stores the outcome (ping and "available", or no
// ping and "unavailable"); answers the latency, or the probe's error after it
// was stored, or the store's error.
base::runtime::Task<Result<std::uint64_t>> ping_server(base::AppHandle app, std::string id);

// Probes every stored server, ten at a time, storing each outcome as it comes;
// answers the outcomes in completion order. A failed store ends the command
// with its error; outcomes stored before it stay.
base::runtime::Task<Result<std::vector<ServerTestResult>>> test_all_servers(base::AppHandle app);

// The stored server with the lowest ping; when no server has one, all are
// probed and stored first.
base::runtime::Task<Result<::server::Server>> auto_select_server(base::AppHandle app);

// Which server the running engine sends its traffic through, and on which
// local SOCKS port; nothing when no engine answers.
struct EngineSelection {
  std::string server_id;
  std::uint16_t socks_port = 0;
};
base::runtime::Task<std::optional<EngineSelection>> engine_selection(base::AppHandle app);

// Measures a request through the engine's SOCKS inbound on `proxy_port` and
// stores it as the url_test_latency of `id`. Refused unless the engine on that
// port is using that server, so a latency is never stored for another one.
base::runtime::Task<Result<std::uint64_t>> url_test_server(base::AppHandle app, std::string id,
                                                           std::uint16_t proxy_port);

// Inverts the favourite flag of `id`; "Server {} not found".
Result<void> toggle_favorite(const base::AppHandle& app, const std::string& id);

// Adds the server of a pasted share link of any supported scheme; answers it.
Result<::server::Server> add_server_manual(const base::AppHandle& app, const std::string& link);

// Puts the favourites named in `ids` first, in that order, and every other
// server after them in its stored order; an unknown id fails with "Server
// '{}' not found during reorder" and nothing is written. A repeated id places
// its server once, at its first mention.
Result<void> reorder_favorites(const base::AppHandle& app, const std::vector<std::string>& ids);

}  // namespace commands::server
