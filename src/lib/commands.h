#pragma once

// The command table: the 57 commands the page can call, by name, with their
// argument decoding and their kind. Spot commands answer before
// dispatch_command returns; task commands answer later from their task, in
// the order in which they finish. Replies are JSON texts, records with their
// keys in declaration order.

#include <span>
#include <string_view>

#include "core/engine/sidecar.h"
#include "host/bridge.h"
#include "lib/command_table.h"

namespace lib {

// Runs the command `name` with `payload` and answers through `reply` exactly
// once. Returns false, leaving `reply` unused, when no command has that name
// (compared byte for byte); true otherwise, also for a task that has only
// been started.
bool dispatch_command(host::App& app, std::string_view name, const host::bridge::Payload& payload,
                      const host::bridge::CommandReply& reply);

// The command table's rows.
std::span<const CommandRow> wired_commands();

// Registers the connection's owner before any command can run, and with it
// the managed states that commands take: the engine record (Stopped, no pid,
// TUN flag off), ProxyState (empty), then ConnectionStateWrapper (flag clear,
// Disconnected), then the tunnel helper's core::tun2proxy_runner::Runner (no
// child). `engine_timings` are the engine operations' (shortened by tests).
void manage_command_states(const base::AppHandle& handle,
                           core::sidecar::EngineTimings engine_timings = {});

}  // namespace lib
