/*
 * Keeps the routing rules in one JSON file in the data directory and offers the operations that
 * edit it. Edits of single rules, the order and activated presets go through modify_rules, which
 * hands a change function the stored document under the routing lock; apply_preset instead
 * overwrites the document through save_routing_config. Activated preset rules are stored as copies
 * tagged with preset_id, and that tag is what deactivation looks for. Applying or activating a
 * preset saves the rules first and then sets the routing mode in the app settings.
 */
#include "routing/routing.h"

#include <algorithm>
#include <functional>
#include <unordered_set>

#include <fmt/format.h>

#include "config/storage.h"
#include "routing/presets.h"
#include "runtime/uuid.h"

namespace routing {
namespace {

using config::app_config::AppConfig;

Result<RoutingConfig> read_config(const base::AppHandle& app) {
  auto dir = config::storage::ensure_data_dir(app);
  if (!dir) return dir.error();
  return config::storage::read_json<RoutingConfig>(routing_path(*dir));
}

// Takes no lock itself; save_routing_config calls it inside routing_lock.
Result<void> write_config(const base::AppHandle& app, const RoutingConfig& config) {
  auto dir = config::storage::ensure_data_dir(app);
  if (!dir) return dir.error();
  return config::storage::write_json(routing_path(*dir), config);
}

// One read-modify-write cycle under the routing lock: `change` works on the
// stored document and says whether to save it (an error saves nothing); it
// runs again on a fresh read when the file changed from outside meanwhile.
Result<void> modify_rules(const base::AppHandle& app,
                          const std::function<Result<void>(RoutingConfig&)>& change) {
  // Since a change may run more than once, it must build its result from the document it is given
  // and leave its captured values as they were.
  return routing_lock().run([&]() -> Result<void> {
    auto dir = config::storage::ensure_data_dir(app);
    if (!dir) return dir.error();
    return config::storage::modify_json<RoutingConfig>(routing_path(*dir), change);
  });
}

// The catalogue built for the loop lives until the loop ends, so the match can be moved out of it.
std::optional<PresetRuleset> find_preset(const std::string& preset_id) {
  for (PresetRuleset& preset : get_preset_rulesets()) {
    if (preset.id == preset_id) return std::move(preset);
  }
  return std::nullopt;
}

Error preset_not_found(const std::string& preset_id) {
  return Error{fmt::format("Preset '{}' not found", preset_id)};
}

// A rule without a preset_id never equals a string, so the user's own rules stay.
void remove_copies_of(std::vector<RoutingRule>& rules, const std::string& preset_id) {
  std::erase_if(rules, [&](const RoutingRule& rule) { return rule.preset_id == preset_id; });
}

}  // namespace

// One lock for the whole process, created on first use.
base::PoisonLock& routing_lock() {
  static base::PoisonLock lock("routing");
  return lock;
}

std::filesystem::path routing_path(const std::filesystem::path& data_dir) {
  return data_dir / "routing.json";
}

Result<RoutingConfig> get_routing_config(const base::AppHandle& app) { return read_config(app); }

Result<void> save_routing_config(const base::AppHandle& app, const RoutingConfig& config) {
  return routing_lock().run([&] { return write_config(app, config); });
}

Result<std::vector<RoutingRule>> list_rules(const base::AppHandle& app) {
  auto config = get_routing_config(app);
  if (!config) return config.error();
  return std::move(config->rules);
}

// Refuses bytes 0x00 to 0x20 and 0x7f. The cast matters where char is signed: byte 0xD1 of a
// Cyrillic suffix would be -47 and count as a control character. An empty value passes.
bool is_matchable_domain_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7f;
  });
}

std::optional<Error> check_rule_values(const RoutingRule& rule) {
  for (const RuleCondition& condition : rule.conditions) {
    if (condition.type == ConditionType::IpCidr) continue;
    if (!is_matchable_domain_value(condition.value)) {
      return Error{fmt::format("Rule '{}' has a domain value with a space or a control character",
                               rule.name)};
    }
  }
  return std::nullopt;
}

// The values are checked before the lock is taken, so a refused rule causes no file access. A
// duplicate id is an error and leaves the stored list as it was.
Result<void> add_rule(const base::AppHandle& app, const RoutingRule& rule) {
  if (auto refused = check_rule_values(rule)) return *refused;
  return modify_rules(app, [&](RoutingConfig& config) -> Result<void> {
    for (const RoutingRule& stored : config.rules) {
      if (stored.id == rule.id) {
        return Error{fmt::format("Rule with id '{}' already exists", rule.id)};
      }
    }
    config.rules.push_back(rule);
    return {};
  });
}

Result<void> update_rule(const base::AppHandle& app, const RoutingRule& rule) {
  if (auto refused = check_rule_values(rule)) return *refused;
  return modify_rules(app, [&](RoutingConfig& config) -> Result<void> {
    for (RoutingRule& stored : config.rules) {
      if (stored.id == rule.id) {
        // The whole rule is replaced, enabled and preset_id included, while its place in the list
        // stays the same.
        stored = rule;
        return {};
      }
    }
    return Error{fmt::format("Rule '{}' not found", rule.id)};
  });
}

Result<void> delete_rule(const base::AppHandle& app, const std::string& id) {
  return modify_rules(app, [&](RoutingConfig& config) -> Result<void> {
    // Removes all rules with this id; removing none is an error, so nothing is saved.
    if (std::erase_if(config.rules, [&](const RoutingRule& rule) { return rule.id == id; }) == 0) {
      return Error{fmt::format("Rule '{}' not found", id)};
    }
    return {};
  });
}

// With stored rules A, B, C, D and ids C, A the result is C, A, B, D. An unknown id fails the
// whole call, and a repeated id counts once.
Result<void> reorder_rules(const base::AppHandle& app, const std::vector<std::string>& ids) {
  return modify_rules(app, [&](RoutingConfig& config) -> Result<void> {
    // Each id takes the first stored rule of that id; the rules it does not
    // take (left out, or sharing an id with a taken one) follow in old order.
    std::vector<bool> taken(config.rules.size(), false);
    std::unordered_set<std::string_view> named;
    std::vector<RoutingRule> ordered;
    ordered.reserve(config.rules.size());
    for (const std::string& id : ids) {
      auto found = std::find_if(config.rules.begin(), config.rules.end(),
                                [&](const RoutingRule& rule) { return rule.id == id; });
      if (found == config.rules.end()) {
        return Error{fmt::format("Rule '{}' not found during reorder", id)};
      }
      if (!named.insert(id).second) continue;
      taken[static_cast<std::size_t>(found - config.rules.begin())] = true;
      // Copied, not moved: a repeated id searches config.rules again and must still find this
      // rule's id there.
      ordered.push_back(*found);
    }
    for (std::size_t i = 0; i < config.rules.size(); ++i) {
      if (!taken[i]) ordered.push_back(std::move(config.rules[i]));
    }
    config.rules = std::move(ordered);
    return {};
  });
}

// Stores the catalogue rules with their own ids and no preset_id, so deactivate_preset does not
// remove them. The mode changes only once the rules are saved.
Result<void> apply_preset(const base::AppHandle& app, const std::string& preset_id) {
  auto preset = find_preset(preset_id);
  if (!preset) return preset_not_found(preset_id);
  // The stored list is not read: the preset replaces it whole, even when the
  // file cannot be parsed.
  if (auto saved = save_routing_config(app, RoutingConfig{std::move(preset->rules)}); !saved) {
    return saved;
  }
  return config::app_config::modify_config(
      app, [](AppConfig& settings) { settings.routing_mode = RoutingMode::Rules; });
}

Result<void> activate_preset(const base::AppHandle& app, const std::string& preset_id) {
  auto preset = find_preset(preset_id);
  if (!preset) return preset_not_found(preset_id);
  auto saved = modify_rules(app, [&](RoutingConfig& config) -> Result<void> {
    // Old copies go first, so activating a preset twice refreshes its rules instead of doubling
    // them. The new ones land at the end of the list.
    remove_copies_of(config.rules, preset_id);
    // Taken by value, which keeps the preset intact for another run of this change.
    for (RoutingRule rule : preset->rules) {
      auto id = base::new_uuid_v4();
      if (!id) return id.error();
      // The preset id followed by a fresh UUID, as in "block-ads-" plus the UUID, keeps stored ids
      // apart from the catalogue's.
      rule.id = preset_id + "-" + *id;
      rule.preset_id = preset_id;
      config.rules.push_back(std::move(rule));
    }
    return {};
  });
  if (!saved) return saved;
  auto settings = config::app_config::get_config(app);
  if (!settings) return settings.error();
  // Skips the settings write when the mode is already right.
  if (settings->routing_mode == RoutingMode::Rules) return {};
  // Changed under the config lock, so a concurrent settings change survives.
  return config::app_config::modify_config(
      app, [](AppConfig& current) { current.routing_mode = RoutingMode::Rules; });
}

// Succeeds even when no copies are stored, and leaves the routing mode alone.
Result<void> deactivate_preset(const base::AppHandle& app, const std::string& preset_id) {
  return modify_rules(app, [&](RoutingConfig& config) -> Result<void> {
    remove_copies_of(config.rules, preset_id);
    return {};
  });
}

Result<void> deactivate_all_presets_and_rules(const base::AppHandle& app) {
  return modify_rules(app, [](RoutingConfig& config) -> Result<void> {
    // Preset copies are deleted, while the remaining rules are kept but switched off, so they can
    // be enabled again.
    std::erase_if(config.rules, [](const RoutingRule& rule) { return rule.preset_id.has_value(); });
    for (RoutingRule& rule : config.rules) rule.enabled = false;
    return {};
  });
}

}  // namespace routing
