#pragma once

// A structural check of a sing-box 1.12 configuration document, written from
// the engine's documented configuration schema and independent of the
// generator: every tag that a selector, route rule, route default or DNS
// server names exists; tags are unique; inbound ports are distinct and in
// range; each outbound type has its required fields with the right JSON
// kinds; TLS, REALITY and transport objects are well formed. For tests only.

#include <string>
#include <vector>

#include "base/json.h"

namespace testing_support {

// The problems found, each naming the place ("outbounds[2].uuid: missing");
// empty when the document passes.
std::vector<std::string> check_singbox_config(const base::json::Value& document);

}  // namespace testing_support
