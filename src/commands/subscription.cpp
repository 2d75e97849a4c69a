#include "commands/subscription.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "core/activity/logs.h"
#include "runtime/time.h"
#include "runtime/uuid.h"
#include "server/address.h"
#include "server/manager.h"
#include "subscription/formats.h"
#include "subscription/parser.h"

namespace commands::subscription {

namespace {

namespace fetcher = ::subscription::fetcher;
namespace parser = ::subscription::parser;
using server::Server;
using ::subscription::Subscription;
using ::subscription::formats::ParsedServer;

constexpr const char* LOG_TARGET = "tessal_lib::commands::subscription";

// Downloads and parses; every failure is the message of the step that failed.
// A server whose address manual entry would refuse (server::check_address: a
// name no dialer resolves, an unspecified address) is left out as the
// document is read, so that it is neither stored and listed as usable nor
// takes the place of a usable one under the cap.
base::runtime::Task<Result<parser::DetectedSubscription>> fetch_document(const base::AppHandle& app,
                                                                         std::string url) {
  base::runtime::Task<Result<std::string>> download =
      fetcher::fetch_subscription_content(app.services(), std::move(url), FETCH_TIMEOUT);
  Result<std::string> text = co_await std::move(download);
  if (!text) co_return text.error();
  co_return parser::detect_and_parse(*text, &server::check_address);
}

// Says in the diagnostic log and the activity log which servers of the
// document were left out for their address.
void tell_refused(const base::AppHandle& app, std::string_view step,
                  const Subscription& subscription,
                  const ::subscription::formats::RefusedServers& refused) {
  if (refused.count == 0) return;
  const std::string message = fmt::format(
      "Subscription '{}': {} of its servers left out, their address is not one a server can "
      "have (the first, '{}': {})",
      ::subscription::formats::redact_subscription_name(subscription.name, subscription.url),
      refused.count, refused.first_name, refused.first_reason);
  base::log::warn(LOG_TARGET, "[subscription/{}] {}", step, message);
  if (auto logs = app.state<core::logs::LogManager>()) (*logs)->add_entry("warning", message);
}

void emit_truncated(const base::AppHandle& app, const std::string& subscription_id,
                    std::size_t dropped) {
  const SubscriptionTruncated payload{dropped, parser::MAX_SERVERS, subscription_id};
  if (Result<void> sent = app.emit(SUBSCRIPTION_TRUNCATED_EVENT, payload); !sent) {
    base::log::warn(LOG_TARGET,
                    "failed to emit subscription-truncated event: {}; dropped={} sub_id={}",
                    sent.error().message, dropped, subscription_id);
  }
}

void emit_lines_unread(const base::AppHandle& app, const std::string& subscription_id,
                       std::size_t lines) {
  const SubscriptionLinesUnread payload{lines, subscription_id};
  if (Result<void> sent = app.emit(SUBSCRIPTION_LINES_UNREAD_EVENT, payload); !sent) {
    base::log::warn(LOG_TARGET,
                    "failed to emit subscription-lines-unread event: {}; lines={} sub_id={}",
                    sent.error().message, lines, subscription_id);
  }
}

// The document's fields onto a stored server; its id, latencies, status, time
// added and favourite flag stay.
void apply_document_fields(Server& server, const ParsedServer& parsed,
                           const std::string& subscription_id) {
  server::manager::apply_parsed_fields(server, parsed);
  server.subscription_id = subscription_id;
}

// A server new to the store: a fresh id, no latencies, "available", added now
// (each server reads the clock itself), not a favourite.
Result<Server> new_server(const ParsedServer& parsed, const std::string& subscription_id) {
  Result<Server> server = server::manager::server_from_parsed(parsed);
  if (server) server->subscription_id = subscription_id;
  return server;
}

// The refresh's server key: address, port and protocol, compared exactly.
std::string server_key(const std::string& address, std::uint16_t port,
                       const std::string& protocol) {
  std::string key = std::to_string(address.size());
  key += ':';
  key += address;
  key += ':';
  key += std::to_string(port);
  key += ':';
  key += protocol;
  return key;
}

// Applies a downloaded document to the subscription `id` under the
// subscriptions lock: `change_servers` changes the server store, then the
// detected format and the update time go onto the record as it is stored now,
// so a rename or an interval change made during the download stays, and a
// deletion runs wholly before or after. A subscription deleted during the
// download gets no servers. Returns the record as stored.
Result<Subscription> apply_download(
    const base::AppHandle& app, const std::string& id, parser::SubscriptionFormat format,
    const std::function<Result<void>(const Subscription&)>& change_servers) {
  Subscription stored;
  Result<void> applied = ::subscription::modify_subscriptions(
      app, [&](std::vector<Subscription>& list) -> Result<void> {
        const auto live = std::find_if(list.begin(), list.end(),
                                       [&](const Subscription& s) { return s.id == id; });
        if (live == list.end()) {
          return Error{"Subscription " + id +
                       " was deleted while its document was downloading; its servers were not "
                       "stored"};
        }
        if (Result<void> changed = change_servers(*live); !changed) return changed;
        live->format = std::string(parser::format_text(format));
        live->last_updated = base::now_rfc3339();
        stored = *live;
        return {};
      });
  if (!applied) return applied.error();
  return stored;
}

}  // namespace

base::runtime::Task<Result<Subscription>> add_subscription_with_fetch(base::AppHandle app,
                                                                      std::string url,
                                                                      std::string name) {
  Result<std::string> id = base::new_uuid_v4();
  if (!id) co_return id.error();
  Subscription subscription;
  subscription.id = std::move(*id);
  subscription.name = name;
  subscription.url = url;
  subscription.format = "auto";
  subscription.last_updated = "";
  subscription.auto_update_interval = 6;
  subscription.group_tag = "";
  if (Result<void> added = ::subscription::add_subscription(app, subscription); !added) {
    co_return added.error();
  }

  base::runtime::Task<Result<parser::DetectedSubscription>> fetching = fetch_document(app, url);
  Result<parser::DetectedSubscription> document = co_await std::move(fetching);
  if (!document) co_return document.error();
  if (document->parsed.dropped > 0) emit_truncated(app, subscription.id, document->parsed.dropped);
  // Lines of no known scheme and servers left out for their address alike
  // gave the subscription no server.
  const std::size_t unread = document->parsed.unread + document->parsed.refused.count;
  if (unread > 0) emit_lines_unread(app, subscription.id, unread);
  tell_refused(app, "import", subscription, document->parsed.refused);

  // Each server goes in as add_server would take it; a refused one (an
  // endpoint already stored, a repeated id) is skipped without a word.
  co_return apply_download(
      app, subscription.id, document->format, [&](const Subscription& live) -> Result<void> {
        Result<void> added =
            server::modify_servers(app, [&](std::vector<Server>& servers) -> Result<void> {
              for (const ParsedServer& parsed : document->parsed.servers) {
                Result<Server> server = new_server(parsed, live.id);
                if (!server) return server.error();
                if (server::check_can_add(servers, *server)) continue;
                servers.push_back(std::move(*server));
              }
              return {};
            });
        if (!added) {
          // One by one, every addition would have failed the same way and been
          // skipped; the subscription is still brought up to date.
          base::log::warn(LOG_TARGET, "[subscription/import] {}: servers not stored: {}",
                          ::subscription::formats::redact_subscription_name(live.name, live.url),
                          added.error().message);
        }
        return {};
      });
}

base::runtime::Task<Result<std::vector<Server>>> fetch_subscription(base::AppHandle app,
                                                                    std::string id) {
  Result<std::vector<Subscription>> subscriptions = ::subscription::list_subscriptions(app);
  if (!subscriptions) co_return subscriptions.error();
  const auto found = std::find_if(subscriptions->begin(), subscriptions->end(),
                                  [&](const Subscription& s) { return s.id == id; });
  if (found == subscriptions->end()) co_return Error{"Subscription " + id + " not found"};
  Subscription subscription = *found;

  base::runtime::Task<Result<parser::DetectedSubscription>> fetching =
      fetch_document(app, subscription.url);
  Result<parser::DetectedSubscription> document = co_await std::move(fetching);
  if (!document) co_return document.error();
  const std::size_t dropped = document->parsed.dropped;
  if (dropped > 0) emit_truncated(app, subscription.id, dropped);
  tell_refused(app, "refresh", subscription, document->parsed.refused);

  std::vector<Server> result;
  Result<Subscription> applied = apply_download(
      app, subscription.id, document->format, [&](const Subscription& current) -> Result<void> {
        return server::modify_servers(app, [&](std::vector<Server>& servers) -> Result<void> {
          result.clear();
          // The subscription's stored servers by key, as positions in the live list;
          // of two with one key the later one takes it and the earlier one is left
          // out of the refresh.
          std::unordered_map<std::string, std::size_t> stored;
          for (std::size_t i = 0; i < servers.size(); ++i) {
            const Server& server = servers[i];
            if (server.subscription_id != subscription.id) continue;
            stored[server_key(server.address, server.port, server.protocol)] = i;
          }
          if (document->parsed.servers.empty() && !stored.empty()) {
            // An empty reply or an error page must not wipe the user's servers,
            // favourites and latencies.
            std::string message =
                "The downloaded document of subscription '" +
                base::log::escape_controls(
                    ::subscription::formats::redact_subscription_name(current.name, current.url)) +
                "' lists no servers";
            if (document->parsed.refused.count > 0) {
              message += fmt::format(" it can use ({} left out for their address)",
                                     document->parsed.refused.count);
            }
            return Error{message + "; its " + std::to_string(stored.size()) +
                         " stored servers were left unchanged"};
          }

          for (const ParsedServer& parsed : document->parsed.servers) {
            const auto match =
                stored.find(server_key(parsed.address, parsed.port, parsed.protocol));
            if (match != stored.end()) {
              Server& live = servers[match->second];
              stored.erase(match);
              apply_document_fields(live, parsed, subscription.id);
              result.push_back(live.clone());
              continue;
            }
            Result<Server> server = new_server(parsed, subscription.id);
            if (!server) return server.error();
            if (server::check_can_add(servers, *server)) continue;
            result.push_back(server->clone());
            servers.push_back(std::move(*server));
          }

          if (dropped > 0) {
            base::log::warn(
                LOG_TARGET,
                "[subscription/refresh] {}: feed truncated (dropped={}), skipping "
                "stale-delete to avoid removing servers beyond the cap",
                ::subscription::formats::redact_subscription_name(current.name, current.url),
                dropped);
            return {};
          }
          if (stored.empty()) return {};
          std::unordered_set<std::string> stale_ids;
          for (const auto& entry : stored) stale_ids.insert(servers[entry.second].id);
          std::erase_if(servers,
                        [&](const Server& server) { return stale_ids.count(server.id) > 0; });
          return {};
        });
      });
  if (!applied) co_return applied.error();
  co_return result;
}

}  // namespace commands::subscription
