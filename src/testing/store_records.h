#pragma once

// Records of the subscription and routing stores for tests, each made from
// an id alone.

#include <string>

#include "routing/routing.h"
#include "subscription/subscription.h"

namespace testing_support {

// A subscription of its own address, "https://<id>.test/feed".
inline subscription::Subscription subscription_record(const std::string& id) {
  return subscription::Subscription{id, "Feed " + id, "https://" + id + ".test/feed", "auto", "", 6,
                                    ""};
}

// A rule that sends "<id>.test" direct.
inline routing::RoutingRule domain_rule(const std::string& id) {
  routing::RoutingRule rule;
  rule.id = id;
  rule.name = "Rule " + id;
  rule.action = routing::RuleAction::Direct;
  rule.conditions = {routing::RuleCondition{routing::ConditionType::DomainSuffix, id + ".test"}};
  return rule;
}

}  // namespace testing_support
