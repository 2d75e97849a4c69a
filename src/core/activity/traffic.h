#pragma once

// The traffic poller: while connected, one sample a second from the engine's
// controller stream /traffic goes into the connection record and to the page
// as traffic-stats. It is also the connection's watchdog: ten failed samples
// in a row while Connected mean the engine is dead. A connect starts one
// poller; a newer poller ends every older one, so a connection never has two.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/app_handle.h"
#include "base/event.h"
#include "base/json_record.h"
#include "base/result.h"
#include "core/activity/connection.h"
#include "core/engine/sidecar.h"
#include "platform/http_client.h"
#include "runtime/runtime.h"

namespace core::traffic {

// One line of the engine's stream; other keys are ignored.
struct TrafficResponse {
  std::uint64_t up = 0;
  std::uint64_t down = 0;

  static constexpr std::string_view JSON_NAME = "TrafficResponse";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::make_tuple(field("up", &TrafficResponse::up),
                           field("down", &TrafficResponse::down));
  }
};

// The figures sent to the page (the last sample) and answered by
// get_traffic_stats (the totals).
struct TrafficStats {
  std::uint64_t upload = 0;
  std::uint64_t download = 0;

  static constexpr std::string_view JSON_NAME = "TrafficStats";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::make_tuple(field("upload", &TrafficStats::upload),
                           field("download", &TrafficStats::download));
  }
};

// The last one-second sample, while connected.
inline constexpr base::Event<TrafficStats> TRAFFIC_EVENT{"traffic-stats"};

inline constexpr std::string_view ENGINE_DIED = "sing-box process died";

// Takes one sample from /traffic on 127.0.0.1 at the CLASH_API_PORT of
// `engine`, with its controller secret (the first line of the first chunk of a
// fresh request) and stores it with update_traffic. Blocks for at most
// `timeout`; the errors are the texts of each failing step.
Result<void> poll_traffic(platform::HttpClient& client, connection::ConnectionManager& manager,
                          const sidecar::SidecarLock& engine,
                          std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// The engine's totals since its start in GET /connections; other keys (the
// open connections, the memory figure) are ignored.
struct EngineTotals {
  std::uint64_t uploadTotal = 0;
  std::uint64_t downloadTotal = 0;

  static constexpr std::string_view JSON_NAME = "EngineTotals";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::make_tuple(field("uploadTotal", &EngineTotals::uploadTotal),
                           field("downloadTotal", &EngineTotals::downloadTotal));
  }
};

// Reads the engine's totals from GET /connections on 127.0.0.1 at the
// CLASH_API_PORT of `engine`, with its controller secret. The answer comes at
// once (unlike /traffic, whose first line the real engine sends after a
// second), so it gives the bytes of a connection too short for a sample.
// Blocks for at most `timeout`; the errors are the texts of the failing step.
Result<connection::TrafficFigures> read_engine_totals(platform::HttpClient& client,
                                                      const sidecar::SidecarLock& engine,
                                                      std::chrono::milliseconds timeout);

struct PollerOptions {
  std::chrono::milliseconds period{1000};
  std::chrono::milliseconds request_timeout{5000};
  std::uint32_t failures_to_give_up = 10;
  // Takes a dead connection down in place of the poller's own Error: gives
  // back what it still holds (the tunnel helper, the system proxy) and then
  // writes Error, so that Error is only seen once nothing is left running.
  // Answers false when the connection was not its to take down (a flow that
  // runs meanwhile cleans up by itself); the poller then goes on.
  std::function<base::runtime::Task<bool>(base::AppHandle)> on_engine_dead;
  // The connection to watch, looked up at every tick; none (or no lookup)
  // ends the poller. The connect flow gives its connection state's record.
  std::function<std::shared_ptr<connection::ConnectionManager>(const base::AppHandle&)> connection;
  // The engine record whose controller is polled (its ports, its secret, its
  // fast-restart flag), looked up at every tick; none (or no lookup) ends the
  // poller. The connect flow gives the application's engine record.
  std::function<std::shared_ptr<const sidecar::SidecarLock>(const base::AppHandle&)> engine;
};

// The connection's poller slot, found through the handle: every started
// poller takes the next number, and one that finds a newer number here has
// been replaced and ends.
struct PollerSlot {
  std::atomic<std::uint64_t> LATEST_POLLER{0};
};

// The poller task, started by a connect once Connected; it ends by itself when
// the state is Disconnected or Error at a tick, when a newer poller of the
// handle's slot started, when the application has gone, or after giving up.
// Its number in the slot is taken at the call. It holds `app` weakly.
base::runtime::Task<void> run_poller(const base::AppHandle& app, PollerOptions options);

}  // namespace core::traffic
