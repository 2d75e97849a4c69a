/*
 * Builds the catalogue of built-in routing presets from literals in the code. Small helpers turn a
 * string into a typed condition, and make_rule gathers conditions into an enabled rule that
 * belongs to no preset. get_preset_rulesets assembles the rules into presets in a fixed order and
 * returns them by value, so a caller may change its result without touching a later one. Ids are
 * written out by hand; the catalogue test checks that they are unique.
 */
#include "routing/presets.h"

#include <initializer_list>

namespace routing {
namespace {

RoutingRule make_rule(const char* id, const char* name, RuleAction action,
                      std::initializer_list<RuleCondition> conditions) {
  // preset_id stays empty in the catalogue. activate_preset sets it on the copies it stores, which
  // is how those copies are found again later.
  return RoutingRule{.id = id,
                     .name = name,
                     .enabled = true,
                     .action = action,
                     .conditions = std::vector<RuleCondition>(conditions),
                     .preset_id = std::nullopt};
}

RuleCondition cidr(const char* value) { return {ConditionType::IpCidr, value}; }
RuleCondition suffix(const char* value) { return {ConditionType::DomainSuffix, value}; }
RuleCondition keyword(const char* value) { return {ConditionType::DomainKeyword, value}; }

// The private and loopback IPv4 ranges that the country presets send directly.
RoutingRule private_ip_rule(const char* id) {
  return make_rule(
      id, "Private IPs \u2192 Direct", RuleAction::Direct,
      {cidr("10.0.0.0/8"), cidr("172.16.0.0/12"), cidr("192.168.0.0/16"), cidr("127.0.0.0/8")});
}

}  // namespace

std::vector<PresetRuleset> get_preset_rulesets() {
  std::vector<PresetRuleset> presets;
  presets.push_back(PresetRuleset{
      .id = "china-direct",
      .name = "China Direct",
      .description = "Route Chinese domains and IPs directly, everything else through proxy",
      .rules = {private_ip_rule("cn-private-ip"),
                make_rule("cn-domains", "Chinese domains \u2192 Direct", RuleAction::Direct,
                          {suffix(".cn"), suffix(".com.cn"), suffix(".net.cn"), suffix(".org.cn"),
                           suffix(".gov.cn"), suffix(".\u4e2d\u56fd")}),
                make_rule("cn-keywords", "Chinese services \u2192 Direct", RuleAction::Direct,
                          {keyword("baidu"), keyword("taobao"), keyword("alibaba"),
                           keyword("tencent"), keyword("qq"), keyword("weibo"), keyword("bilibili"),
                           keyword("163"), keyword("jd"), keyword("douyin")})}});
  presets.push_back(PresetRuleset{
      .id = "russian-direct",
      .name = "Russian Direct",
      .description = "Route Russian domains and IPs directly, everything else through proxy",
      .rules = {private_ip_rule("ru-private-ip"),
                make_rule("ru-domains", "Russian domains \u2192 Direct", RuleAction::Direct,
                          {suffix(".ru"), suffix(".su"), suffix(".\u0440\u0444")})}});
  // The suffixes name the registered domains of three advertising networks.
  presets.push_back(PresetRuleset{
      .id = "block-ads",
      .name = "Block Ads",
      .description = "Block common ad domains",
      .rules = {make_rule("ads-block", "Block ad domains", RuleAction::Block,
                          {keyword("adservice"), keyword("doubleclick"),
                           keyword("googlesyndication"), keyword("googleadservices"),
                           suffix(".adnxs.com"), suffix(".adsrvr.org"), suffix(".criteo.com")})}});
  presets.push_back(PresetRuleset{
      .id = "bypass-lan",
      .name = "Bypass LAN",
      .description = "Route local network traffic directly",
      .rules = {make_rule("lan-direct", "LAN \u2192 Direct", RuleAction::Direct,
                          {cidr("10.0.0.0/8"), cidr("172.16.0.0/12"), cidr("192.168.0.0/16"),
                           cidr("127.0.0.0/8"), cidr("169.254.0.0/16"), cidr("224.0.0.0/4")})}});
  return presets;
}

}  // namespace routing
