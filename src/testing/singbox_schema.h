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

// Where the real engine (1.12) stops on a problem: its `check` (the document
// does not decode, or a part cannot be made); only its `run`, when it starts
// the parts (the names of other parts, a selector's default, the
// controller's address, a port another inbound holds); or not at all, the
// problem breaking only what uses the part (a connection through a server
// without its id, a rule's match, a lookup).
enum class EngineStage { Check, Run, Use };

struct SchemaProblem {
  std::string text;
  EngineStage stage = EngineStage::Check;
};

// check_singbox_config's problems with the stage that stops the engine.
std::vector<SchemaProblem> check_singbox_config_staged(const base::json::Value& document);

// The earliest stage among `problems` (Use when there are none).
EngineStage earliest_stage(const std::vector<SchemaProblem>& problems);

}  // namespace testing_support
