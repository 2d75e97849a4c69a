#pragma once

// The process-wide slot for the application handle, for code that has none of
// its own (the system-proxy error event). The setup step fills it. It keeps
// nothing of the application alive: once the application's last handle is
// gone, it reads as empty and takes the next application's. Safe from any
// thread.

#include <optional>

#include "base/app_handle.h"

namespace core::app_handle {

// Stores `handle` when the slot is empty; while its application lives, a
// later call keeps the first handle.
void set(const base::AppHandle& handle);

// A copy of the stored handle; nothing before the setup step or after the
// application has gone.
std::optional<base::AppHandle> try_get();

}  // namespace core::app_handle
