#pragma once

// The subscription commands that download: import a new subscription with its
// servers, and refresh a stored one. Coroutines on the runtime's workers; the
// download itself runs on the blocking pool (subscription/fetcher.h). Calls may
// run at the same time. All server changes of one call are applied in one
// cycle under the servers lock, with one write of servers.json.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/app_handle.h"
#include "base/event.h"
#include "base/json_record.h"
#include "base/result.h"
#include "runtime/runtime.h"
#include "server/server.h"
#include "subscription/fetcher.h"
#include "subscription/subscription.h"

namespace commands::subscription {

// A downloaded document held more servers than the cap: how many were kept and
// how many left out.
struct SubscriptionTruncated {
  std::size_t dropped = 0;
  std::size_t kept = 0;
  std::string subscription_id;

  static constexpr std::string_view JSON_NAME = "SubscriptionTruncated";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::make_tuple(field("dropped", &SubscriptionTruncated::dropped),
                           field("kept", &SubscriptionTruncated::kept),
                           field("subscription_id", &SubscriptionTruncated::subscription_id));
  }
};
inline constexpr base::Event<SubscriptionTruncated> SUBSCRIPTION_TRUNCATED_EVENT{
    "subscription-truncated"};

// Entries of a downloaded document that gave no server: lines of a link list
// that held no link of a known scheme, and servers left out for an address
// that manual entry refuses too (server::check_address).
struct SubscriptionLinesUnread {
  std::size_t lines = 0;
  std::string subscription_id;

  static constexpr std::string_view JSON_NAME = "SubscriptionLinesUnread";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::make_tuple(field("lines", &SubscriptionLinesUnread::lines),
                           field("subscription_id", &SubscriptionLinesUnread::subscription_id));
  }
};
// Emitted while a subscription is added, when entries of its document gave no
// server.
inline constexpr base::Event<SubscriptionLinesUnread> SUBSCRIPTION_LINES_UNREAD_EVENT{
    "subscription-lines-unread"};
inline constexpr std::chrono::seconds FETCH_TIMEOUT{30};

// Stores a new subscription for `url` and `name`, downloads its document and
// adds every server of it that the store accepts. Returns the subscription as
// stored at the end (with its detected format and update time). A failed
// download or parse leaves the subscription stored with the format "auto".
// A document with more servers than the cap emits "subscription-truncated";
// one with unreadable lines or servers left out emits
// "subscription-lines-unread". A server whose address manual entry refuses
// is left out, with a warning in the diagnostic log and the activity log; it
// takes no place under the cap and is not counted as truncated.
base::runtime::Task<Result<::subscription::Subscription>> add_subscription_with_fetch(
    base::AppHandle app, std::string url, std::string name);

// Downloads the document of the subscription `id` again: servers still listed
// (same address, port and protocol) take the document's fields and keep their
// id, latencies, status, time added and favourite flag; new ones are added;
// those no longer listed are deleted, unless the document was truncated.
// Returns the updated and added servers in document order. A server whose
// address manual entry refuses is left out as on import, so a stored one
// goes as the document no longer lists it. A document without servers
// changes nothing while the subscription has stored servers, and fails.
base::runtime::Task<Result<std::vector<::server::Server>>> fetch_subscription(base::AppHandle app,
                                                                              std::string id);

}  // namespace commands::subscription
