#pragma once

// The connection flows: connect, disconnect, switch-server and reload. Each
// runs as one task on the application's runtime, holds the single-operation
// guard for its whole run, and reaches the connection state, ProxyState, the
// engine calls (EngineOps), the activity log and the statistics through the
// application handle. A flow never leaves an engine, a tunnel helper or the
// loopback system proxy behind after it failed: Error always means nothing
// of the connection is left running.

#include <cstdint>
#include <optional>
#include <string>

#include "base/app_handle.h"
#include "base/result.h"
#include "commands/connection_flow/engine_ops.h"

namespace commands::connection_flow {

namespace connect {
// Connects to the stored server `server_id`: engine on local ports, traffic
// routed into it (system proxy or tunnel helper), background tasks started.
Task<Result<void>> run(base::AppHandle app, std::string server_id);
}  // namespace connect

namespace disconnect {
// Ends the connection whatever its state and returns to Disconnected.
Task<Result<void>> run(base::AppHandle app);
// The quit's disconnect: closes the connection's owner (a connect under way
// gives up at its next step, and no flow begins after this), waits on the
// strand until no flow holds the single-operation flag, then runs the
// disconnect's steps whatever the state.
Task<Result<void>> run_for_quit(base::AppHandle app);
}  // namespace disconnect

namespace switch_server {
// Moves a connection that is up to `server_id`: the engine's selector first,
// a regenerated document and engine restart when that fails.
Task<Result<void>> run(base::AppHandle app, std::string server_id);
}  // namespace switch_server

namespace reload_config {
// Applies the current settings and rules to a connection that is up by a fast
// restart of the engine on the same ports.
Task<Result<void>> run(base::AppHandle app);
}  // namespace reload_config

// Gives back what a connection that died still holds: the tunnel helper, the
// system proxy and the engine; then Error with `message`, the active server
// cleared and "Error" announced. Used by the flows' failures and by the
// traffic poller when it finds the engine dead (the state is already Error
// then and `announce` is false).
Task<void> abandon_connection(base::AppHandle app, std::string message, bool announce);

// Takes a connection whose engine died down, on the connection's strand: its
// session recorded, then abandon_connection with "sing-box process died".
// For the exit watcher's report of the engine of `generation` ("Error"
// announced here), or the traffic poller's give-up (no generation; the
// poller announces it). Only a Connected connection whose single-operation
// flag is free is taken down (true), and for a generation only while it is
// still the engine record's: a later start has an engine of its own. While
// a flow holds the flag the generation's end is kept for settle_engine_end.
Task<bool> take_down_dead_engine(base::AppHandle app, std::optional<std::uint64_t> generation);

}  // namespace commands::connection_flow
