#pragma once

// The command table: every call of the page's invoke that names a command.
// Spot commands answer before dispatch_command returns; task commands answer
// later from the runtime. The table is small for now (what the host's own page
// needs); the replies are JSON texts, records in their declared key order.

#include <string_view>

#include "base/app_handle.h"
#include "base/json.h"
#include "host/bridge.h"

namespace lib {

// Runs the command `name` with `args` (the call's JSON object) and answers
// through `reply` exactly once. Returns false, leaving `reply` unused, when no
// command has that name (compared byte for byte).
bool dispatch_command(const base::AppHandle& app, std::string_view name,
                      const base::json::Value& args, const host::bridge::CommandReply& reply);

}  // namespace lib
