/*
 * Pins the preset catalogue from several sides: its exact JSON bytes against a stored file, its
 * size and unique ids, the UTF-8 form of its non-ASCII texts, the order of the ad conditions, and
 * the independence of separate calls. The tests index presets and rules by position, so reordering
 * the catalogue breaks them even when the content is the same.
 */
#include "routing/presets.h"

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "base/json_record.h"

namespace routing {
namespace {

// A file that cannot be opened yields an empty string, which the caller's comparison then reports
// as a mismatch. Binary mode keeps line endings as stored.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The catalogue as the interface receives it, compared byte for byte with the
// reviewed file. TESSAL_UPDATE_GOLDEN=1 rewrites the file instead.
TEST(PresetsTest, CatalogueBytesMatchTheReviewedFile) {
  const std::string path = std::string(TESSAL_ROUTING_TESTDATA) + "/presets.json";
  const std::string text = base::json::to_pretty_text(get_preset_rulesets()) + "\n";
  // Being set is enough, whatever the value. The temporary stream closes at the end of its
  // statement, so the comparison below already reads the new bytes.
  if (std::getenv("TESSAL_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(path, std::ios::binary) << text;
  }
  EXPECT_EQ(text, read_file(path));
}

TEST(PresetsTest, CatalogueShapeAndUniqueIds) {
  const auto presets = get_preset_rulesets();
  ASSERT_EQ(presets.size(), 4u);
  std::set<std::string> preset_ids;
  std::set<std::string> rule_ids;
  std::size_t rule_count = 0;
  for (const PresetRuleset& preset : presets) {
    preset_ids.insert(preset.id);
    for (const RoutingRule& rule : preset.rules) {
      ++rule_count;
      rule_ids.insert(rule.id);
      EXPECT_TRUE(rule.enabled) << rule.id;
      EXPECT_FALSE(rule.preset_id.has_value()) << rule.id;
      EXPECT_EQ(base::json::to_compact_text(rule).find("preset_id"), std::string::npos);
    }
  }
  // 3 + 2 + 1 + 1 rules in catalogue order. The set drops duplicates, so an equal size proves the
  // ids unique.
  EXPECT_EQ(rule_count, 7u);
  EXPECT_EQ(rule_ids.size(), 7u);
  EXPECT_EQ(preset_ids,
            (std::set<std::string>{"block-ads", "bypass-lan", "china-direct", "russian-direct"}));
  EXPECT_EQ(presets[0].id, "china-direct");
  EXPECT_EQ(presets[3].id, "bypass-lan");
}

TEST(PresetsTest, UnicodeTextsHaveTheirByteLengths) {
  const auto presets = get_preset_rulesets();
  const RoutingRule& cn_private = presets[0].rules[0];
  const RoutingRule& ru_private = presets[1].rules[0];
  EXPECT_EQ(cn_private.name, "Private IPs \xE2\x86\x92 Direct");
  // Counted in bytes: 12 up to the arrow, 3 for the arrow, 7 for the rest.
  EXPECT_EQ(cn_private.name.size(), 22u);
  EXPECT_EQ(cn_private.name, ru_private.name);
  EXPECT_EQ(cn_private.conditions, ru_private.conditions);
  EXPECT_EQ(presets[0].rules[1].conditions.back().value, ".\xE4\xB8\xAD\xE5\x9B\xBD");
  // One dot and two characters of 3 bytes; the Russian suffix below has two of 2 bytes, hence 5.
  EXPECT_EQ(presets[0].rules[1].conditions.back().value.size(), 7u);
  EXPECT_EQ(presets[1].rules[1].conditions.back().value, ".\xD1\x80\xD1\x84");
  EXPECT_EQ(presets[1].rules[1].conditions.back().value.size(), 5u);
}

TEST(PresetsTest, AdsRuleListsKeywordsThenThreeSuffixesComOrgCom) {
  const auto presets = get_preset_rulesets();
  const RoutingRule& ads = presets[2].rules[0];
  ASSERT_EQ(ads.conditions.size(), 7u);
  for (std::size_t i = 0; i < 4; ++i)
    EXPECT_EQ(ads.conditions[i].type, ConditionType::DomainKeyword);
  const char* tlds[] = {".com", ".org", ".com"};
  for (std::size_t i = 4; i < 7; ++i) {
    const std::string& value = ads.conditions[i].value;
    EXPECT_EQ(ads.conditions[i].type, ConditionType::DomainSuffix);
    EXPECT_EQ(value.front(), '.');
    EXPECT_TRUE(value.ends_with(tlds[i - 4])) << value;
  }
}

TEST(PresetsTest, EachCallBuildsAFreshCatalogue) {
  auto first = get_preset_rulesets();
  const auto second = get_preset_rulesets();
  EXPECT_EQ(first, second);
  // Changes one result at two depths; a catalogue shared between calls would show it in the last
  // comparison.
  first[0].rules.clear();
  first[1].name = "changed";
  EXPECT_EQ(get_preset_rulesets(), second);
}

}  // namespace
}  // namespace routing
