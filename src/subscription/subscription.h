#pragma once

// Subscriptions: URLs whose documents supply servers. The `Subscription`
// record, its subscriptions.json document and the store operations. Changing
// operations hold the subscription store's process-wide lock from their read
// to the end of their write; list_subscriptions reads without it. Any thread.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/app_handle.h"
#include "base/json_record.h"
#include "base/poison_lock.h"
#include "base/result.h"
#include "config/storage.h"

namespace subscription {

struct Subscription {
  std::string id;
  std::string name;
  std::string url;
  std::string format;        // "auto" until the first download, then the detected kind
  std::string last_updated;  // RFC 3339 of the last successful download, "" before
  std::uint32_t auto_update_interval = 0;
  std::string group_tag;

  friend bool operator==(const Subscription&, const Subscription&) = default;

  static constexpr std::string_view JSON_NAME = "Subscription";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::make_tuple(field("id", &Subscription::id), field("name", &Subscription::name),
                           field("url", &Subscription::url), field("format", &Subscription::format),
                           field("last_updated", &Subscription::last_updated),
                           field("auto_update_interval", &Subscription::auto_update_interval),
                           field("group_tag", &Subscription::group_tag));
  }
};

struct SubscriptionStore {
  std::vector<Subscription> subscriptions;

  static constexpr std::string_view JSON_NAME = "SubscriptionStore";
  static constexpr std::string_view STORE_TYPE_NAME = "tessal_lib::subscription::SubscriptionStore";
  static constexpr auto json_fields() {
    return std::make_tuple(base::json::field("subscriptions", &SubscriptionStore::subscriptions));
  }
};

// The subscription store's lock.
base::PoisonLock& subscriptions_lock();

Result<std::vector<Subscription>> list_subscriptions(const base::AppHandle& app);
// Appends a copy; "Subscription with id {} already exists", or "A subscription
// with this URL already exists" when one has the same address (scheme and
// host in any letter case, the default port written or not).
Result<void> add_subscription(const base::AppHandle& app, const Subscription& subscription);
// Replaces the first with the same id, in place; "Subscription {} not found".
Result<void> update_subscription(const base::AppHandle& app, const Subscription& subscription);
// Removes the subscription and its servers from the server store;
// "Subscription {} not found". Holds the subscriptions lock throughout, so a
// refresh or import applying its download (modify_subscriptions) runs wholly
// before or wholly after it.
Result<void> delete_subscription(const base::AppHandle& app, const std::string& id);

// Runs `change` on the stored list under the subscriptions lock and writes the
// file once if it succeeds; nothing is written when it fails. `change` may
// call the server store (the lock order is subscriptions, then servers).
Result<void> modify_subscriptions(
    const base::AppHandle& app,
    const std::function<Result<void>(std::vector<Subscription>&)>& change);

}  // namespace subscription

template <>
struct config::storage::StoreTraits<subscription::SubscriptionStore> {
  static constexpr std::string_view type_name = subscription::SubscriptionStore::STORE_TYPE_NAME;
  static constexpr bool log_content = false;  // URLs carry access tokens.
};
