#include "subscription/subscription.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/url.h"
#include "server/server.h"

namespace subscription {
namespace {

Error not_found(const std::string& id) {
  return Error{fmt::format("Subscription {} not found", id)};
}

// The address in the form that compares: scheme and host in lower case, the
// default port left out. Text that does not parse compares as it is.
std::string comparable_address(std::string_view url) {
  Result<base::url::Url> parsed = base::url::parse(url);
  return parsed ? parsed->href : std::string(url);
}

Result<std::filesystem::path> store_path(const base::AppHandle& app) {
  auto dir = config::storage::ensure_data_dir(app);
  if (!dir) return dir.error();
  return *dir / "subscriptions.json";
}

Result<void> locked_cycle(const base::AppHandle& app,
                          const std::function<Result<void>(std::vector<Subscription>&)>& step) {
  return subscriptions_lock().run([&]() -> Result<void> {
    auto path = store_path(app);
    if (!path) return path.error();
    return config::storage::modify_json<SubscriptionStore>(
        *path, [&](SubscriptionStore& store) { return step(store.subscriptions); });
  });
}

}  // namespace

base::PoisonLock& subscriptions_lock() {
  static base::PoisonLock lock("subscriptions");
  return lock;
}

Result<std::vector<Subscription>> list_subscriptions(const base::AppHandle& app) {
  auto path = store_path(app);
  if (!path) return path.error();
  auto store = config::storage::read_json<SubscriptionStore>(*path);
  if (!store) return store.error();
  return std::move(store->subscriptions);
}

Result<void> add_subscription(const base::AppHandle& app, const Subscription& subscription) {
  return locked_cycle(app, [&](std::vector<Subscription>& list) -> Result<void> {
    for (const Subscription& s : list) {
      if (s.id == subscription.id) {
        return Error{fmt::format("Subscription with id {} already exists", subscription.id)};
      }
    }
    const std::string address = comparable_address(subscription.url);
    for (const Subscription& s : list) {
      // Neither the address nor the name (often the address itself) is quoted:
      // addresses often carry an access token.
      if (comparable_address(s.url) == address) {
        return Error{"A subscription with this URL already exists"};
      }
    }
    list.push_back(subscription);
    return {};
  });
}

Result<void> update_subscription(const base::AppHandle& app, const Subscription& subscription) {
  return locked_cycle(app, [&](std::vector<Subscription>& list) -> Result<void> {
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const Subscription& s) { return s.id == subscription.id; });
    if (it == list.end()) return not_found(subscription.id);
    *it = subscription;
    return {};
  });
}

Result<void> delete_subscription(const base::AppHandle& app, const std::string& id) {
  return locked_cycle(app, [&](std::vector<Subscription>& list) -> Result<void> {
    if (std::erase_if(list, [&](const Subscription& s) { return s.id == id; }) == 0) {
      return not_found(id);
    }
    // The servers go first: if that fails the subscription is still listed and
    // the user can try again, instead of being left with servers whose
    // subscription no longer exists.
    return server::delete_servers_by_subscription(app, id);
  });
}

Result<void> modify_subscriptions(
    const base::AppHandle& app,
    const std::function<Result<void>(std::vector<Subscription>&)>& change) {
  return locked_cycle(app, change);
}

}  // namespace subscription
