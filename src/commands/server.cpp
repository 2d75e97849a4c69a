/*
 * Runs the latency tests, the URL test through the engine and the edits of the stored server list.
 * The test commands take a copy of the list, do the slow network work on it, and then write each
 * outcome back by server id, so the copy itself never replaces the stored list. Direct probes
 * share probe_context and store_outcome, while the URL test first asks the engine's local
 * controller which server carries the traffic. Edits that need no network are a single call into
 * the server store.
 */
#include "commands/server.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "base/json_reader.h"
#include "commands/sidecar_commands.h"
#include "config/app_config.h"
#include "core/engine/sidecar.h"
#include "platform/http_client.h"
#include "runtime/services.h"
#include "server/manager.h"
#include "server/url_test.h"

namespace commands::server {

namespace {

using ::server::Server;

constexpr std::chrono::seconds CONTROLLER_TIMEOUT{3};

// Stores one probe outcome on the record `id`.
Result<void> store_outcome(const base::AppHandle& app, const std::string& id,
                           const Result<std::uint64_t>& outcome) {
  // A failed probe is an outcome too and is recorded. The returned Result speaks only of the
  // write, so callers keep the probe's own error apart from it.
  if (outcome) {
    const std::uint64_t latency = *outcome;
    return ::server::mutate_server(
        app, id, [latency](Server& record) { ::server::mark_ping_ok(record, latency); });
  }
  return ::server::mutate_server(app, id, ::server::mark_ping_failed);
}

// Probes `servers` and stores every outcome in completion order; the results
// in that order, or the first store error.
base::runtime::Task<Result<std::vector<ServerTestResult>>> test_and_store(
    const base::AppHandle& app, std::vector<Server> servers) {
  base::runtime::Task<std::vector<::server::manager::TestOutcome>> testing =
      ::server::manager::test_all_servers(probe_context(app), std::move(servers), TEST_CONCURRENCY,
                                          PROBE_TIMEOUT_MS);
  // The whole batch is finished when this returns; the stores below then run one after another, in
  // completion order.
  std::vector<::server::manager::TestOutcome> outcomes = co_await std::move(testing);
  std::vector<ServerTestResult> results;
  results.reserve(outcomes.size());
  for (const auto& [id, outcome] : outcomes) {
    if (Result<void> stored = store_outcome(app, id, outcome); !stored) co_return stored.error();
    if (outcome) {
      // Each result has either a latency or an error text, never both. A failed probe is an
      // ordinary entry and does not fail the command.
      results.push_back({id, *outcome, std::nullopt});
    } else {
      results.push_back({id, std::nullopt, outcome.error().message});
    }
  }
  co_return results;
}

}  // namespace

::server::ping::ProbeContext probe_context(const base::AppHandle& app) {
  Result<config::app_config::AppConfig> config = config::app_config::get_config(app);
  config::app_config::AppConfig settings = config ? *config : config::app_config::AppConfig{};
  // The context holds a plain pointer to the services, so they must outlive every probe started
  // with it.
  return {&app.services(), {settings.probe_dns_primary, settings.probe_dns_secondary}};
}

// The handle and the id are taken by value because the coroutine suspends during the probe and may
// outlast the caller's arguments.
base::runtime::Task<Result<std::uint64_t>> ping_server(base::AppHandle app, std::string id) {
  Result<std::vector<Server>> servers = ::server::list_servers(app);
  if (!servers) co_return servers.error();
  auto found = std::find_if(servers->begin(), servers->end(),
                            [&](const Server& server) { return server.id == id; });
  if (found == servers->end()) co_return Error{fmt::format("Server {} not found", id)};
  // `found` points into the list held by this coroutine's frame, which stays in place until the
  // probe is done.
  base::runtime::Task<Result<std::uint64_t>> probe =
      ::server::ping::tcp_ping(probe_context(app), found->address, found->port, PROBE_TIMEOUT_MS);
  Result<std::uint64_t> outcome = co_await std::move(probe);
  // A store error wins over the probe's answer: a measured 40 that could not be saved is returned
  // as the store's error, not as 40.
  if (Result<void> stored = store_outcome(app, id, outcome); !stored) co_return stored.error();
  co_return outcome;
}

base::runtime::Task<Result<std::vector<ServerTestResult>>> test_all_servers(base::AppHandle app) {
  Result<std::vector<Server>> servers = ::server::list_servers(app);
  if (!servers) co_return servers.error();
  // test_and_store takes the handle by reference. That holds because this frame keeps its own copy
  // alive until the awaited task ends.
  base::runtime::Task<Result<std::vector<ServerTestResult>>> testing =
      test_and_store(app, std::move(*servers));
  co_return co_await std::move(testing);
}

base::runtime::Task<Result<Server>> auto_select_server(base::AppHandle app) {
  Result<std::vector<Server>> servers = ::server::list_servers(app);
  if (!servers) co_return servers.error();
  // One measured server is enough to skip the probes: with the pings {none, 900} the choice is
  // made from what is stored.
  const bool none_measured = std::none_of(servers->begin(), servers->end(),
                                          [](const Server& server) { return server.ping; });
  // none_of is true for an empty list, hence the separate check. An empty list goes straight on to
  // auto_select_best, which supplies the error.
  if (!servers->empty() && none_measured) {
    base::runtime::Task<Result<std::vector<ServerTestResult>>> testing =
        test_and_store(app, std::move(*servers));
    Result<std::vector<ServerTestResult>> tested = co_await std::move(testing);
    if (!tested) co_return tested.error();
  }
  // The first list may have been moved into the probes, and the new pings exist only in the store,
  // so the list is read again.
  Result<std::vector<Server>> fresh = ::server::list_servers(app);
  if (!fresh) co_return fresh.error();
  Result<const Server*> best = ::server::manager::auto_select_best(*fresh);
  if (!best) co_return best.error();
  // `best` points into `fresh`, which ends with this coroutine, so the answer has to be a copy.
  co_return (*best)->clone();
}

// Every failure on the way, from an absent engine state to a reply of the wrong shape, gives
// nullopt. Callers cannot tell a stopped engine from one that answers badly.
base::runtime::Task<std::optional<EngineSelection>> engine_selection(base::AppHandle app) {
  Result<std::shared_ptr<sidecar_commands::SidecarState>> engine =
      app.state<sidecar_commands::SidecarState>();
  if (!engine) co_return std::nullopt;
  const std::uint16_t controller = (*engine)->CLASH_API_PORT;
  const std::string secret = (*engine)->CLASH_API_SECRET.get();
  const base::Services& services = app.services();
  // The port and the secret are copied in, so the job does not touch the engine's state. The
  // services are captured by reference and must outlive the job.
  auto job = [&services, controller, secret]() -> std::optional<std::string> {
    Result<std::unique_ptr<platform::HttpClient>> client = services.make_http_client();
    if (!client) return std::nullopt;
    platform::HttpRequest request;
    // "now" in the reply for the group proxy-out is the member in use. It is returned as a server
    // id, so the group's members have to be named by server id.
    request.url = fmt::format("http://127.0.0.1:{}/proxies/proxy-out", controller);
    request.timeout = CONTROLLER_TIMEOUT;
    request.local_address = services.network_policy().local_address;
    // The system proxy may point at the engine's own ports, so the controller is asked directly.
    request.proxy_mode = platform::ProxyMode::None;
    if (!secret.empty()) request.headers.push_back({"Authorization", "Bearer " + secret});
    int status = 0;
    std::string body;
    Result<void> sent = (*client)->send(
        request,
        [&status](const platform::HttpResponseHead& head) -> Result<platform::BodyAction> {
          status = head.status_code;
          return platform::BodyAction::Read;
        },
        [&body](std::string_view chunk) -> Result<void> {
          // Checked before appending, so the body never grows past 65536 bytes: with 65000 held, a
          // chunk of 536 fits and one of 537 ends the request.
          if (body.size() + chunk.size() > 65536) return Error{"controller reply too large"};
          body.append(chunk);
          return {};
        });
    // The status stays 0 until a response head arrives, so a reply without one is turned down here
    // as well.
    if (!sent || status != 200) return std::nullopt;
    return body;
  };
  // The send blocks its thread, so it is handed to run_blocking and does not hold up the worker
  // running this coroutine.
  base::runtime::Task<std::optional<std::string>> asking =
      services.runtime().run_blocking(std::move(job));
  std::optional<std::string> body = co_await std::move(asking);
  if (!body) co_return std::nullopt;
  Result<base::json::Value> parsed = base::json::parse(*body);
  if (!parsed || !parsed->is_object()) co_return std::nullopt;
  auto now = parsed->find("now");
  if (now == parsed->end() || !now->is_string()) co_return std::nullopt;
  co_return EngineSelection{now->get<std::string>(), (*engine)->ACTIVE_SOCKS_PORT};
}

base::runtime::Task<Result<std::uint64_t>> url_test_server(base::AppHandle app, std::string id,
                                                           std::uint16_t proxy_port) {
  Result<std::vector<Server>> servers = ::server::list_servers(app);
  if (!servers) co_return servers.error();
  const bool known = std::any_of(servers->begin(), servers->end(),
                                 [&](const Server& server) { return server.id == id; });
  if (!known) co_return Error{fmt::format("Server {} not found", id)};
  // The request goes through whatever the engine has selected; a latency
  // stored under another server's id would be plainly wrong.
  base::runtime::Task<std::optional<EngineSelection>> asking = engine_selection(app);
  std::optional<EngineSelection> selection = co_await std::move(asking);
  // With the engine using server a on port 1080, both b on 1080 and a on 1081 are refused here,
  // before any request is sent.
  if (!selection || selection->socks_port != proxy_port || selection->server_id != id) {
    co_return Error{
        fmt::format("URL test of server {} needs the running engine on port {} to use that server",
                    id, proxy_port)};
  }
  Result<config::app_config::AppConfig> config = config::app_config::get_config(app);
  const std::string url =
      config ? config->connectivity_url : config::app_config::default_connectivity_url();
  base::runtime::Task<Result<std::uint64_t>> testing =
      ::server::url_test::url_test(app.services(), url, URL_TEST_TIMEOUT_MS, proxy_port);
  Result<std::uint64_t> latency = co_await std::move(testing);
  // A failed URL test writes nothing and the earlier latency stays, unlike ping_server, which
  // stores its failures.
  if (!latency) co_return latency.error();
  const std::uint64_t value = *latency;
  Result<void> stored = ::server::mutate_server(
      app, id, [value](Server& record) { ::server::mark_url_test(record, value); });
  if (!stored) co_return stored.error();
  co_return value;
}

Result<void> toggle_favorite(const base::AppHandle& app, const std::string& id) {
  // The flag is inverted on the record mutate_server hands over, not on a copy read earlier, so
  // two toggles in a row cancel out.
  return ::server::mutate_server(app, id,
                                 [](Server& record) { record.favorite = !record.favorite; });
}

Result<Server> add_server_manual(const base::AppHandle& app, const std::string& link) {
  Result<Server> parsed = ::server::manager::parse_link(link);
  if (!parsed) return parsed.error();
  if (Result<void> added = ::server::add_server(app, *parsed); !added) return added.error();
  return *parsed;
}

Result<void> reorder_favorites(const base::AppHandle& app, const std::vector<std::string>& ids) {
  return ::server::modify_servers(app, [&ids](std::vector<Server>& servers) -> Result<void> {
    // Runs parallel to `servers` and marks those already put in front, which also makes a second
    // mention of an id do nothing.
    std::vector<bool> placed(servers.size(), false);
    std::vector<Server> ordered;
    ordered.reserve(servers.size());
    for (const std::string& id : ids) {
      auto found = std::find_if(servers.begin(), servers.end(),
                                [&](const Server& server) { return server.id == id; });
      if (found == servers.end()) {
        return Error{fmt::format("Server '{}' not found during reorder", id)};
      }
      const std::size_t index = static_cast<std::size_t>(found - servers.begin());
      // Naming a server that is not a favourite is no error; it is left for the second pass.
      // Stored p, f1, q, f2, f3 with the ids q, f3 gives f3, p, f1, q, f2.
      if (found->favorite && !placed[index]) {
        placed[index] = true;
        // Copied, not moved: later ids are still searched for in `servers`, and a moved-from
        // record could have lost its id.
        ordered.push_back(*found);
      }
    }
    for (std::size_t i = 0; i < servers.size(); ++i) {
      // The searches are over, so moving is fine here. Each server ends up in `ordered` exactly
      // once.
      if (!placed[i]) ordered.push_back(std::move(servers[i]));
    }
    servers = std::move(ordered);
    return {};
  });
}

}  // namespace commands::server
