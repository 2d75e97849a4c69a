/*
 * Checks the JSON form of routing rules, the rule operations and the preset operations on the
 * files of a test application. The JSON tests convert between text and records directly; the rest
 * use a fixture that stores a rule list, runs operations and reads the outcome back through
 * list_rules or as raw bytes. Since an operation rereads routing.json, a test can put any text
 * there beforehand, a broken document included. Preset tests also look at config.json, because
 * applying or activating a preset can change the routing mode kept there.
 */
#include "routing/routing.h"

#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json_record.h"
#include "config/app_config.h"
#include "routing/presets.h"
#include "testing/outside_edit.h"
#include "testing/test_app.h"

namespace routing {
namespace {

using config::app_config::AppConfig;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Equal arguments give equal rules, so a test can compare a stored rule with a fresh call:
// rule("a") is named "rule a" both times.
RoutingRule rule(std::string id, bool enabled = true,
                 std::optional<std::string> preset_id = std::nullopt) {
  // `id` is copied rather than moved here because the next initialiser still reads it.
  return RoutingRule{.id = id,
                     .name = "rule " + id,
                     .enabled = enabled,
                     .action = RuleAction::Direct,
                     .conditions = {{ConditionType::DomainSuffix, ".example"}},
                     .preset_id = std::move(preset_id)};
}

// Keeps list order and duplicates, so comparing the result checks the order of the rules as well
// as which ones are there.
std::vector<std::string> ids_of(const std::vector<RoutingRule>& rules) {
  std::vector<std::string> ids;
  for (const RoutingRule& r : rules) ids.push_back(r.id);
  return ids;
}

// ---------------------------------------------------------------------------
// JSON form

TEST(RoutingJsonTest, ReadsEveryAcceptedForm) {
  struct Row {
    const char* name;
    const char* text;
    RoutingRule expected;
  };
  // `enabled` and `action` differ from the struct's defaults (true and Proxy), so a reader that
  // ignored either key would fail the comparison.
  const RoutingRule plain{.id = "r1",
                          .name = "n",
                          .enabled = false,
                          .action = RuleAction::Block,
                          .conditions = {{ConditionType::IpCidr, "10.0.0.0/8"}},
                          .preset_id = std::nullopt};
  RoutingRule with_preset = plain;
  with_preset.preset_id = "bypass-lan";
  // The array forms follow the field order of json_fields: id, name, enabled, action, conditions,
  // preset_id. There the last place must be filled even without a preset, by null, whereas an
  // object may leave the key out.
  const Row rows[] = {
      {"object",
       R"({"id":"r1","name":"n","enabled":false,"action":"block",)"
       R"("conditions":[{"type":"ip_cidr","value":"10.0.0.0/8"}]})",
       plain},
      {"null preset_id reads as absent",
       R"({"preset_id":null,"id":"r1","name":"n","enabled":false,"action":"block",)"
       R"("conditions":[{"type":"ip_cidr","value":"10.0.0.0/8"}]})",
       plain},
      {"value before type, unknown keys skipped",
       R"({"id":"r1","x":[1,{"y":2}],"name":"n","enabled":false,"action":"block",)"
       R"("conditions":[{"value":"10.0.0.0/8","note":1,"type":"ip_cidr"}]})",
       plain},
      {"condition as a pair",
       R"({"id":"r1","name":"n","enabled":false,"action":"block",)"
       R"("conditions":[["ip_cidr","10.0.0.0/8"]]})",
       plain},
      {"action as {word: null}",
       R"({"id":"r1","name":"n","enabled":false,"action":{"block":null},)"
       R"("conditions":[["ip_cidr","10.0.0.0/8"]]})",
       plain},
      {"six-element array", R"(["r1","n",false,"block",[["ip_cidr","10.0.0.0/8"]],null])", plain},
      {"six-element array with preset",
       R"(["r1","n",false,"block",[["ip_cidr","10.0.0.0/8"]],"bypass-lan"])", with_preset},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto read = base::json::from_text<RoutingRule>(row.text);
    // Stops the test before `*read` is reached, as a failed read holds no rule.
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, row.expected);
  }
}

TEST(RoutingJsonTest, RefusesBrokenRules) {
  struct Row {
    const char* name;
    const char* text;
    const char* message_part;
  };
  // Each row breaks one thing. The five-element array lacks only preset_id, which an object may
  // omit, yet it is refused: the array form demands its full length.
  const Row rows[] = {
      {"missing conditions", R"({"id":"a","name":"n","enabled":true,"action":"proxy"})",
       "missing field `conditions`"},
      {"duplicate id",
       R"({"id":"a","id":"b","name":"n","enabled":true,"action":"proxy","conditions":[]})",
       "duplicate field `id`"},
      {"enabled as text",
       R"({"id":"a","name":"n","enabled":"true","action":"proxy","conditions":[]})",
       "invalid type"},
      {"unknown action",
       R"({"id":"a","name":"n","enabled":true,"action":"reject","conditions":[]})",
       "unknown variant `reject`, expected one of `proxy`, `direct`, `block`"},
      {"unknown condition type",
       R"({"id":"a","name":"n","enabled":true,"action":"proxy","conditions":[["geoip","cn"]]})",
       "unknown variant `geoip`, expected one of `domain_suffix`, `domain_keyword`, "
       "`domain_exact`, `ip_cidr`"},
      {"five-element array", R"(["a","n",true,"proxy",[]])", "invalid length 5"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto read = base::json::from_text<RoutingRule>(row.text);
    ASSERT_FALSE(read);
    // Only the telling part of the message is compared; the text around it is left open.
    EXPECT_THAT(read.error().message, HasSubstr(row.message_part));
  }
}

TEST(RoutingJsonTest, WritesPresetIdOnlyWhenPresentAndModeWordsBothWays) {
  EXPECT_EQ(base::json::to_compact_text(rule("a")),
            R"({"id":"a","name":"rule a","enabled":true,"action":"direct",)"
            R"("conditions":[{"type":"domain_suffix","value":".example"}]})");
  // The comma before the key and the brace after the value pin preset_id as the last key of the
  // object.
  EXPECT_THAT(base::json::to_compact_text(rule("a", true, "p")), HasSubstr(R"(,"preset_id":"p"})"));

  EXPECT_EQ(base::json::to_compact_text(RoutingMode::Rules), R"("rules")");
  auto rules = base::json::from_text<RoutingMode>(R"("rules")");
  ASSERT_TRUE(rules);
  EXPECT_EQ(*rules, RoutingMode::Rules);
  // A near miss of "rules": words must match whole, so a shortened one is refused instead of
  // falling back to some mode.
  auto singular = base::json::from_text<RoutingMode>(R"("rule")");
  ASSERT_FALSE(singular);
  EXPECT_THAT(singular.error().message, HasSubstr("unknown variant `rule`"));
}

// ---------------------------------------------------------------------------
// The store

class RoutingStoreTest : public ::testing::Test {
 protected:
  const base::AppHandle& handle() const { return app_.handle(); }
  std::filesystem::path file() const { return app_.data_dir() / "routing.json"; }

  // Reads in binary so that tests can compare the file byte for byte, line ends included.
  std::string file_text() const {
    std::ifstream in(file(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // An ofstream does not create missing directories and would fail without a word, so the parent
  // is made first.
  void write_file(const std::filesystem::path& path, const std::string& text) const {
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so the text is written out before
    // the next operation reads the file.
    std::ofstream(path, std::ios::binary) << text;
  }

  // Goes through save_routing_config and not add_rule, so a test can store what add_rule would
  // refuse, such as two rules with one id. A failed assertion leaves only this helper; the calling
  // test runs on.
  void store(std::vector<RoutingRule> rules) {
    ASSERT_TRUE(save_routing_config(handle(), RoutingConfig{std::move(rules)}));
  }
  // Uses EXPECT because ASSERT returns without a value and so does not compile in a function that
  // returns one. A failed read is reported and then stands as an empty list.
  std::vector<RoutingRule> stored() const {
    auto rules = list_rules(handle());
    EXPECT_TRUE(rules);
    return rules ? *rules : std::vector<RoutingRule>{};
  }

  AppConfig settings() const {
    auto config = config::app_config::get_config(handle());
    EXPECT_TRUE(config);
    return config ? *config : AppConfig{};
  }
  // Starts from the current settings and changes one field, so that the write keeps the other
  // settings.
  void set_mode(RoutingMode mode) {
    AppConfig config = settings();
    config.routing_mode = mode;
    ASSERT_TRUE(config::app_config::update_config(handle(), config));
  }

  // GoogleTest builds a new fixture object for each test, so no test shares this application with
  // another.
  testing_support::TestApp app_;
};

TEST_F(RoutingStoreTest, MissingFileListsNothingAndFirstAddCreatesIt) {
  EXPECT_TRUE(stored().empty());
  // Listing the rules must not create the file; only the add below does.
  EXPECT_FALSE(std::filesystem::exists(file()));
  ASSERT_TRUE(add_rule(handle(), rule("a")));
  // Pins the stored form exactly: two spaces per level, no preset_id key for a rule without one,
  // and no line end after the last brace.
  EXPECT_EQ(file_text(),
            "{\n"
            "  \"rules\": [\n"
            "    {\n"
            "      \"id\": \"a\",\n"
            "      \"name\": \"rule a\",\n"
            "      \"enabled\": true,\n"
            "      \"action\": \"direct\",\n"
            "      \"conditions\": [\n"
            "        {\n"
            "          \"type\": \"domain_suffix\",\n"
            "          \"value\": \".example\"\n"
            "        }\n"
            "      ]\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST_F(RoutingStoreTest, UnparsableFileReadsAsEmptyList) {
  // This is valid JSON, but its rule lacks every field except the id. One such rule empties the
  // whole list instead of being skipped alone.
  write_file(file(), R"({"rules":[{"id":"a"}]})");
  EXPECT_TRUE(stored().empty());
}

TEST_F(RoutingStoreTest, NullPresetIdIsWrittenBackWithoutTheKey) {
  write_file(file(), R"({"rules":[{"id":"a","name":"n","enabled":true,"action":"proxy",)"
                     R"("conditions":[],"preset_id":null}]})");
  // Adding "b" rewrites the whole document, so rule "a" is written anew as well and its null key
  // disappears.
  ASSERT_TRUE(add_rule(handle(), rule("b")));
  EXPECT_EQ(file_text().find("preset_id"), std::string::npos);
}

TEST_F(RoutingStoreTest, AddRefusesATakenIdButIdsAreCaseSensitive) {
  store({rule("a")});
  // The second rule differs from the first in `enabled`, so the comparison below would also notice
  // a silent replacement.
  auto again = add_rule(handle(), rule("a", false));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "Rule with id 'a' already exists");
  EXPECT_EQ(stored(), std::vector<RoutingRule>{rule("a")});
  ASSERT_TRUE(add_rule(handle(), rule("A")));
  EXPECT_THAT(ids_of(stored()), ElementsAre("a", "A"));
}

TEST_F(RoutingStoreTest, UpdateReplacesInPlaceAndClearsPresetId) {
  store({rule("a"), rule("b", true, "block-ads"), rule("c")});
  // Carries no preset_id. An update stores the given rule as it is and merges nothing from the old
  // one, so the "block-ads" mark is lost, while the place between "a" and "c" stays.
  RoutingRule changed = rule("b", false);
  changed.action = RuleAction::Block;
  ASSERT_TRUE(update_rule(handle(), changed));
  EXPECT_EQ(stored(), (std::vector<RoutingRule>{rule("a"), changed, rule("c")}));

  auto missing = update_rule(handle(), rule("z"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Rule 'z' not found");
}

// A host name holds no space or control character: a domain value with one
// never matches. An address range is the engine's to read.
TEST_F(RoutingStoreTest, AddAndUpdateRefuseDomainValuesThatCanNeverMatch) {
  store({rule("a")});
  // A space at the start, a space inside, a line end, the DEL character and a tab: the check
  // covers the whole value, and DEL counts as a control character although it lies above the
  // printable range.
  for (const char* value : {" .example", "a b", "a.example\r\n", "\x7f", "tab\there"}) {
    for (ConditionType type :
         {ConditionType::DomainSuffix, ConditionType::DomainKeyword, ConditionType::DomainExact}) {
      SCOPED_TRACE(value);
      // The id is already taken, yet add_rule must answer with the value's refusal, so that check
      // comes before the one for duplicates. The bad condition is the rule's second, which shows
      // that the check does not stop at the first.
      RoutingRule bad = rule("a");
      bad.conditions.push_back({type, value});
      for (auto* operation : {&add_rule, &update_rule}) {
        auto refused = (*operation)(handle(), bad);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message,
                  "Rule 'rule a' has a domain value with a space or a control character");
      }
    }
  }
  // None of the 30 refused calls (5 values, 3 types, 2 operations) may have changed the list.
  EXPECT_EQ(stored(), std::vector<RoutingRule>{rule("a")});
  RoutingRule range = rule("b");
  // The value holds a space and is still accepted, because the refusal applies to domain
  // conditions only.
  range.conditions = {{ConditionType::IpCidr, "fe80::1%eth 0"}};
  EXPECT_TRUE(add_rule(handle(), range));
}

TEST_F(RoutingStoreTest, DeleteRemovesEveryRuleSharingTheId) {
  store({rule("a"), rule("b"), rule("a"), rule("c")});
  ASSERT_TRUE(delete_rule(handle(), "a"));
  EXPECT_THAT(ids_of(stored()), ElementsAre("b", "c"));
  // The first call removed both rules named "a", so a repeat finds nothing and fails; deleting is
  // not idempotent.
  auto missing = delete_rule(handle(), "a");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Rule 'a' not found");
}

TEST_F(RoutingStoreTest, ReorderPutsNamedRulesFirstAndKeepsTheRest) {
  struct Row {
    const char* name;
    std::vector<std::string> ids;
    std::vector<std::string> expected;
  };
  // In the third row "b" and "d" count at their first appearance, giving b, d; then the unnamed
  // "a" and "c" follow in their old order. An empty list names nothing, so every rule falls into
  // that remainder.
  const Row rows[] = {
      {"complete order", {"d", "c", "b", "a"}, {"d", "c", "b", "a"}},
      {"partial list keeps the others in old order", {"c", "a"}, {"c", "a", "b", "d"}},
      {"repeated id counts once", {"b", "b", "d", "b"}, {"b", "d", "a", "c"}},
      {"empty list keeps the old order", {}, {"a", "b", "c", "d"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Stored afresh for each row, since the previous row has left its own order in the file.
    store({rule("a"), rule("b"), rule("c"), rule("d")});
    ASSERT_TRUE(reorder_rules(handle(), row.ids));
    EXPECT_EQ(ids_of(stored()), row.expected);
  }
}

TEST_F(RoutingStoreTest, ReorderKeepsRulesThatShareAnId) {
  // Two rules share an id here, so a reorder that kept one rule per id would lose the second. The
  // differing name tells them apart in the result.
  RoutingRule twin = rule("a");
  twin.name = "twin";
  store({rule("a"), rule("b"), twin});
  ASSERT_TRUE(reorder_rules(handle(), {"b", "a"}));
  const auto rules = stored();
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0].id, "b");
  EXPECT_EQ(rules[1].name, "rule a");
  EXPECT_EQ(rules[2].name, "twin");
}

TEST_F(RoutingStoreTest, ReorderWithUnknownIdChangesNothing) {
  store({rule("a"), rule("b")});
  const std::string before = file_text();
  // "b" is valid and comes first, so the refusal must arrive before any partial order is saved. Of
  // the two unknown ids the message names the earlier one, "x".
  auto result = reorder_rules(handle(), {"b", "x", "y"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Rule 'x' not found during reorder");
  EXPECT_EQ(file_text(), before);
}

// An add reads the whole list and writes it back. Without the routing lock two threads could start
// from the same list, and the later write would drop the other's rule; then fewer than 8 * 20 =
// 160 would remain.
TEST_F(RoutingStoreTest, ConcurrentAddsAreAllKept) {
  constexpr int THREADS = 8;
  constexpr int PER_THREAD = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    // `t` is captured by value because the loop changes it while threads run. It makes the ids
    // distinct across threads, as in "3-17", so no add is refused for a taken id.
    threads.emplace_back([&, t] {
      for (int i = 0; i < PER_THREAD; ++i) {
        EXPECT_TRUE(add_rule(handle(), rule(std::to_string(t) + "-" + std::to_string(i))));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(stored().size(), static_cast<std::size_t>(THREADS * PER_THREAD));
}

TEST_F(RoutingStoreTest, FileHelperErrorsPassThrough) {
  app_.fail_data_dir("no home");
  auto result = add_rule(handle(), rule("a"));
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().message, HasSubstr("no home"));
}

// ---------------------------------------------------------------------------
// Presets

TEST_F(RoutingStoreTest, ApplyReplacesTheListAndSwitchesToRules) {
  store({rule("a"), rule("b"), rule("c"), rule("d"), rule("e")});
  // Makes sure the mode starts as something other than rules; otherwise the check at the end would
  // prove nothing.
  ASSERT_EQ(settings().routing_mode, RoutingMode::Global);
  ASSERT_TRUE(apply_preset(handle(), "bypass-lan"));
  const auto rules = stored();
  ASSERT_EQ(rules.size(), 1u);
  // Index 3 is the place of "bypass-lan" in the catalogue. The whole rule is compared, so an
  // applied rule keeps its catalogue id, unlike an activated copy.
  EXPECT_EQ(rules[0], get_preset_rulesets()[3].rules[0]);
  EXPECT_FALSE(rules[0].preset_id.has_value());
  EXPECT_EQ(settings().routing_mode, RoutingMode::Rules);
}

TEST_F(RoutingStoreTest, ApplyIgnoresAnUnparsableListAndAlwaysWritesSettings) {
  write_file(file(), "not json");
  // A compact config.json already in rules mode: the write shows as the
  // store's pretty form.
  const auto config_file = app_.data_dir() / "config.json";
  AppConfig config;
  config.routing_mode = RoutingMode::Rules;
  write_file(config_file, base::json::to_compact_text(config));
  ASSERT_TRUE(apply_preset(handle(), "china-direct"));
  EXPECT_THAT(ids_of(stored()), ElementsAre("cn-private-ip", "cn-domains", "cn-keywords"));
  std::ifstream in(config_file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), base::json::to_pretty_text(config));
}

TEST_F(RoutingStoreTest, UnknownPresetIsRefusedAndNothingIsWritten) {
  for (auto operation : {&apply_preset, &activate_preset}) {
    // The id differs from a catalogue id in case alone, so the lookup is case-sensitive. It must
    // come before any write: neither file exists afterwards.
    auto result = operation(handle(), "China-Direct");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Preset 'China-Direct' not found");
  }
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_FALSE(std::filesystem::exists(app_.data_dir() / "config.json"));
}

TEST_F(RoutingStoreTest, ActivateTwiceReplacesTheEarlierCopies) {
  store({rule("mine-1"), rule("mine-2")});
  ASSERT_TRUE(activate_preset(handle(), "russian-direct"));
  const auto first = stored();
  ASSERT_TRUE(activate_preset(handle(), "russian-direct"));
  const auto rules = stored();
  // Two rules of the user and two copies. If the second activation only appended, there would be
  // six.
  ASSERT_EQ(rules.size(), 4u);
  EXPECT_EQ(rules[0], rule("mine-1"));
  EXPECT_EQ(rules[1], rule("mine-2"));
  const auto preset = get_preset_rulesets()[1];
  for (std::size_t i = 0; i < 2; ++i) {
    const RoutingRule& copy = rules[2 + i];
    EXPECT_EQ(copy.preset_id, "russian-direct");
    EXPECT_EQ(copy.name, preset.rules[i].name);
    EXPECT_EQ(copy.conditions, preset.rules[i].conditions);
    EXPECT_TRUE(copy.enabled);
    // "russian-direct" has 14 characters, then come the hyphen and the 36 characters of a UUID in
    // text form: 51 in all.
    ASSERT_EQ(copy.id.size(), 14u + 1u + 36u);
    EXPECT_TRUE(copy.id.starts_with("russian-direct-"));
    // A new activation makes new ids instead of reusing those of the copies it replaces.
    EXPECT_NE(copy.id, first[2 + i].id);
  }
  EXPECT_NE(rules[2].id, rules[3].id);
}

TEST_F(RoutingStoreTest, TwoCountryPresetsKeepTheirOwnPrivateRanges) {
  ASSERT_TRUE(activate_preset(handle(), "china-direct"));
  ASSERT_TRUE(activate_preset(handle(), "russian-direct"));
  const auto rules = stored();
  // Three rules of "china-direct" at 0 to 2, then two of "russian-direct" at 3 and 4. The first
  // rule of each has the same name and conditions, but they are not merged, so each copy still
  // belongs to its own preset.
  ASSERT_EQ(rules.size(), 5u);
  EXPECT_EQ(rules[0].name, rules[3].name);
  EXPECT_EQ(rules[0].conditions, rules[3].conditions);
  EXPECT_EQ(rules[0].preset_id, "china-direct");
  EXPECT_EQ(rules[3].preset_id, "russian-direct");
  EXPECT_EQ(rules[0].id.size(), 12u + 1u + 36u);
}

TEST_F(RoutingStoreTest, ActivateSwitchesModeOnlyWhenNeeded) {
  set_mode(RoutingMode::Global);
  ASSERT_TRUE(activate_preset(handle(), "block-ads"));
  EXPECT_EQ(settings().routing_mode, RoutingMode::Rules);

  // Already rules: the compact file stays as it is, so nothing was written.
  const auto config_file = app_.data_dir() / "config.json";
  AppConfig config;
  config.routing_mode = RoutingMode::Rules;
  config.last_server_id = "kept";
  const std::string compact = base::json::to_compact_text(config);
  // The compact text serves as a marker: a write by the store would turn it into the pretty form,
  // even with equal settings.
  write_file(config_file, compact);
  ASSERT_TRUE(activate_preset(handle(), "block-ads"));
  std::ifstream in(config_file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), compact);
}

TEST_F(RoutingStoreTest, SettingsFailureLeavesTheNewRulesSaved) {
  // A directory where config.json should be: the settings cannot be read.
  std::filesystem::create_directories(app_.data_dir() / "config.json");
  // Works despite the blocked settings, since saving the rules does not need config.json.
  store({rule("a")});
  auto result = apply_preset(handle(), "bypass-lan");
  ASSERT_FALSE(result);
  EXPECT_THAT(ids_of(stored()), ElementsAre("lan-direct"));
  result = activate_preset(handle(), "block-ads");
  ASSERT_FALSE(result);
  // The rule "lan-direct" from the failed apply and the one copy of "block-ads": the second
  // failure keeps its new rules as well.
  EXPECT_EQ(stored().size(), 2u);
}

TEST_F(RoutingStoreTest, DeactivateRemovesOnlyThatPresetsCopies) {
  store({rule("mine")});
  ASSERT_TRUE(activate_preset(handle(), "china-direct"));
  ASSERT_TRUE(activate_preset(handle(), "bypass-lan"));
  // Activation has left the mode at rules. Another value is set here so that a deactivation that
  // touched the mode would show.
  set_mode(RoutingMode::Direct);
  ASSERT_TRUE(deactivate_preset(handle(), "china-direct"));
  auto rules = stored();
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0], rule("mine"));
  EXPECT_EQ(rules[1].preset_id, "bypass-lan");
  EXPECT_EQ(settings().routing_mode, RoutingMode::Direct);

  // Not active, or not in the catalogue at all: succeeds and rewrites the list
  // (of a file gone for longer than an editor's save takes).
  const testing_support::SettlingPeriod settled(std::chrono::nanoseconds(0));
  std::filesystem::remove(file());
  // Deactivation does not look the id up in the catalogue, so an unknown one is no error, unlike
  // in apply_preset. The list is saved regardless, which creates the file again with no rules.
  ASSERT_TRUE(deactivate_preset(handle(), "no-such-preset"));
  EXPECT_TRUE(std::filesystem::exists(file()));
  EXPECT_TRUE(stored().empty());
}

TEST_F(RoutingStoreTest, DeactivateAllRemovesCopiesAndDisablesTheRest) {
  store({rule("mine-1"), rule("mine-2", false)});
  ASSERT_TRUE(activate_preset(handle(), "block-ads"));
  // Applying replaces the whole list, so "mine-1", "mine-2" and the copy of "block-ads" are gone
  // from here on and cannot appear in the final result.
  ASSERT_TRUE(apply_preset(handle(), "bypass-lan"));  // No preset_id: stays.
  ASSERT_TRUE(add_rule(handle(), rule("mine-3")));
  ASSERT_TRUE(activate_preset(handle(), "russian-direct"));
  ASSERT_TRUE(deactivate_all_presets_and_rules(handle()));
  const auto rules = stored();
  EXPECT_THAT(ids_of(rules), ElementsAre("lan-direct", "mine-3"));
  // "mine-3" was stored enabled, so this shows that remaining rules are switched off and not
  // merely kept.
  for (const RoutingRule& r : rules) EXPECT_FALSE(r.enabled) << r.id;
  EXPECT_EQ(settings().routing_mode, RoutingMode::Rules);
}

}  // namespace
}  // namespace routing
