#pragma once

// The user's routing rules: the rule vocabulary (RuleAction, RuleCondition,
// RoutingRule), the stored document RoutingConfig in routing.json, the plain
// rule operations and the operations on the built-in presets (presets.h). The
// module keeps nothing in memory: every operation reads the whole file and,
// when it changes something, writes it back whole while holding the
// process-wide routing lock. Any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/app_handle.h"
#include "base/json_record.h"
#include "base/poison_lock.h"
#include "base/result.h"
#include "config/app_config.h"

namespace routing {

// How all traffic is routed; kept in the settings (AppConfig::routing_mode).
using RoutingMode = config::app_config::RoutingMode;

// What happens to matching traffic: through the proxy, directly, or not at all.
enum class RuleAction { Proxy, Direct, Block };

// The kinds of match condition.
enum class ConditionType { DomainSuffix, DomainKeyword, DomainExact, IpCidr };

// One match condition. The value is stored exactly as given: no trimming, no
// case folding, no check that it parses.
struct RuleCondition {
  ConditionType type = ConditionType::DomainSuffix;
  std::string value;

  friend bool operator==(const RuleCondition&, const RuleCondition&) = default;

  static constexpr std::string_view JSON_NAME = "RuleCondition";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::make_tuple(field("type", &RuleCondition::type),
                           field("value", &RuleCondition::value));
  }
};

// One rule. `preset_id` names the preset whose activation made this copy; it
// is left out of the JSON when absent, never written as null.
struct RoutingRule {
  std::string id;
  std::string name;
  bool enabled = true;
  RuleAction action = RuleAction::Proxy;
  std::vector<RuleCondition> conditions;
  std::optional<std::string> preset_id;

  friend bool operator==(const RoutingRule&, const RoutingRule&) = default;

  static constexpr std::string_view JSON_NAME = "RoutingRule";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::make_tuple(
        field("id", &RoutingRule::id), field("name", &RoutingRule::name),
        field("enabled", &RoutingRule::enabled), field("action", &RoutingRule::action),
        field("conditions", &RoutingRule::conditions),
        base::json::field_omitted_when_absent("preset_id", &RoutingRule::preset_id));
  }
};

// The document of routing.json: the rules in list order, which is also the
// order of the engine's route rules.
struct RoutingConfig {
  std::vector<RoutingRule> rules;

  friend bool operator==(const RoutingConfig&, const RoutingConfig&) = default;

  static constexpr std::string_view JSON_NAME = "RoutingConfig";
  static constexpr std::string_view STORE_TYPE_NAME = "tessal_lib::routing::RoutingConfig";
  static constexpr auto json_fields() {
    return std::make_tuple(base::json::field("rules", &RoutingConfig::rules));
  }
};

// The routing lock: serialises every read-modify-write cycle of routing.json.
base::PoisonLock& routing_lock();

// `data_dir` joined with "routing.json".
std::filesystem::path routing_path(const std::filesystem::path& data_dir);

// The stored rules; a missing or unparsable file gives an empty list.
Result<RoutingConfig> get_routing_config(const base::AppHandle& app);
// Writes `config` whole, atomically.
Result<void> save_routing_config(const base::AppHandle& app, const RoutingConfig& config);
// The rules of get_routing_config.
Result<std::vector<RoutingRule>> list_rules(const base::AppHandle& app);

// Whether a domain condition's value (exact, suffix or keyword) can ever
// match a host name: it holds no space and no control character.
bool is_matchable_domain_value(std::string_view value);

// The refusal of a rule holding a domain value that can never match ("Rule
// '{name}' has a domain value with a space or a control character"), or nothing.
std::optional<Error> check_rule_values(const RoutingRule& rule);

// Appends `rule`; refuses a value check_rule_values refuses, and "Rule with
// id '{}' already exists" when its id is taken.
Result<void> add_rule(const base::AppHandle& app, const RoutingRule& rule);
// Replaces the first rule with the same id in place; "Rule '{}' not found",
// and the refusal of check_rule_values.
Result<void> update_rule(const base::AppHandle& app, const RoutingRule& rule);
// Removes every rule with `id`; "Rule '{}' not found" when there is none.
Result<void> delete_rule(const base::AppHandle& app, const std::string& id);
// Puts the named rules first, in the given order (a repeated id counts once),
// then every rule the list leaves out, in its old order: a list from a filtered
// view never drops rules. "Rule '{}' not found during reorder" for the first id
// that names no rule; nothing is saved then.
Result<void> reorder_rules(const base::AppHandle& app, const std::vector<std::string>& ids);

// Replaces the whole list by the preset's rules (catalogue ids, no preset_id)
// and sets the routing mode to rules. "Preset '{}' not found". The rules are
// saved before the settings are touched; a settings failure leaves them saved.
Result<void> apply_preset(const base::AppHandle& app, const std::string& preset_id);
// Replaces earlier copies of the preset by fresh copies at the end of the list
// (ids "<preset>-<uuid>", preset_id set) and switches the routing mode to rules
// when it is not rules already. "Preset '{}' not found".
Result<void> activate_preset(const base::AppHandle& app, const std::string& preset_id);
// Removes every copy of the preset; saves even when nothing was removed.
Result<void> deactivate_preset(const base::AppHandle& app, const std::string& preset_id);
// Removes every activated copy and disables every remaining rule.
Result<void> deactivate_all_presets_and_rules(const base::AppHandle& app);

}  // namespace routing

template <>
struct base::json::EnumWords<routing::RuleAction> {
  static constexpr std::string_view name = "RuleAction";
  static constexpr std::pair<routing::RuleAction, std::string_view> words[] = {
      {routing::RuleAction::Proxy, "proxy"},
      {routing::RuleAction::Direct, "direct"},
      {routing::RuleAction::Block, "block"},
  };
};

template <>
struct base::json::EnumWords<routing::ConditionType> {
  static constexpr std::string_view name = "ConditionType";
  static constexpr std::pair<routing::ConditionType, std::string_view> words[] = {
      {routing::ConditionType::DomainSuffix, "domain_suffix"},
      {routing::ConditionType::DomainKeyword, "domain_keyword"},
      {routing::ConditionType::DomainExact, "domain_exact"},
      {routing::ConditionType::IpCidr, "ip_cidr"},
  };
};
