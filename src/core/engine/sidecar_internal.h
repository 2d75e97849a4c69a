#pragma once

// What the engine record's sources share: its process life (sidecar.cpp), its
// health check (sidecar_health.cpp) and its controller calls
// (sidecar_controller.cpp).

#include <string>
#include <string_view>

namespace core::sidecar {

inline constexpr std::string_view LOG_TARGET = "tessal_lib::core::sidecar";

// The status code with its reason phrase ("404 Not Found"), or the bare code
// when it has none.
std::string status_text(int code);

}  // namespace core::sidecar
