#pragma once

// The built-in presets: four fixed sets of routing rules that the routing
// operations copy into the stored list (routing.h). The catalogue lives in the
// program and is built anew on every call. Any thread.

#include <string>
#include <vector>

#include "base/json_record.h"
#include "routing/routing.h"

namespace routing {

// One built-in preset. Only ever written as JSON (to the interface).
struct PresetRuleset {
  std::string id;
  std::string name;
  std::string description;
  std::vector<RoutingRule> rules;

  friend bool operator==(const PresetRuleset&, const PresetRuleset&) = default;

  static constexpr std::string_view JSON_NAME = "PresetRuleset";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::make_tuple(field("id", &PresetRuleset::id), field("name", &PresetRuleset::name),
                           field("description", &PresetRuleset::description),
                           field("rules", &PresetRuleset::rules));
  }
};

// The four presets in catalogue order: "china-direct", "russian-direct",
// "block-ads", "bypass-lan". Every rule is enabled and has no preset_id. The
// caller owns the result.
std::vector<PresetRuleset> get_preset_rulesets();

}  // namespace routing
