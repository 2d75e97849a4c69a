#pragma once

// Removing a wintun adapter that an earlier tunnel left behind (after a crash
// or a forced end of the tunnel helper), whose presence makes the next adapter
// creation fail with "file already exists". Only Tessal's own adapter
// (platform::windows_tools::TUN_ADAPTER_NAME) is touched, never another
// program's adapter on the same driver. Start-up (when elevated), the connect
// flow in TUN mode and the tunnel helper runner (after an adapter conflict)
// call it; the removals need administrator rights. Where the tool runner has no
// Windows tools (Linux, where Tessal creates no device of its own) nothing is
// run and a debug line says so.

#include <chrono>

#include "base/app_handle.h"
#include "platform/process.h"
#include "runtime/runtime.h"

namespace core::wintun_adapter {

inline constexpr int MAX_ATTEMPTS = 5;
inline constexpr std::chrono::milliseconds ATTEMPT_PAUSE{800};

// Probes for the adapter, removes its devices, lists it, then checks up to
// five times, 800 ms apart on `clock`, whether it is still there, adding
// remedies from attempt to attempt (from the second the interface is cycled,
// from the third its devices are removed by instance id). Never fails; what
// went wrong is logged at warning level under "[wintun-cleanup]". The tool runs
// block the calling thread; only the pauses suspend.
base::runtime::Task<void> remove_wintun_adapter(platform::ToolRunner& tools,
                                                base::runtime::Clock& clock);

// The same with the application's tool runner and clock.
base::runtime::Task<void> remove_wintun_adapter(base::AppHandle app);

}  // namespace core::wintun_adapter
