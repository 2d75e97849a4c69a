/*
 * Turns share links into new server records, picks the server with the lowest ping and probes many
 * servers at once. A link enters at parse_link, which trims it and chooses a parser by prefix;
 * server_from_parsed then makes the id and bookkeeping values, and apply_parsed_fields copies the
 * rest. test_all_servers starts a bounded number of probe_worker tasks that share one TestRun,
 * whose mutex guards both the next index and the outcomes.
 */
#include "server/manager.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <tuple>

#include <asio/this_coro.hpp>

#include "base/percent.h"
#include "base/unicode.h"
#include "base/url.h"
#include "base/utf8.h"
#include "runtime/time.h"
#include "runtime/uuid.h"

namespace server::manager {

namespace formats = subscription::formats;

namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

void apply_parsed_fields(Server& server, const formats::ParsedServer& parsed) {
  static constexpr auto FIELDS = Server::fields();
  // Entries with a null link are skipped. A linked field is assigned whatever it holds, so an
  // empty optional in `parsed` clears the server's old value.
  std::apply(
      [&](const auto&... each) {
        ((each.link != nullptr ? void(server.*(each.json.member) = parsed.*(each.link)) : void()),
         ...);
      },
      FIELDS);
}

Result<Server> server_from_parsed(const formats::ParsedServer& parsed) {
  auto id = base::new_uuid_v4();
  if (!id) return id.error();
  Server server;
  server.id = std::move(*id);
  server.status = "available";
  server.added_at = base::now_rfc3339();
  server.favorite = false;
  apply_parsed_fields(server, parsed);
  return server;
}

Result<Server> parse_link(std::string_view link) {
  link = base::unicode::trim_white_space(link);
  if (starts_with(link, "vless://")) return parse_vless_link(link);

  // A placeholder that each matching branch overwrites; an unknown scheme returns before it is
  // read.
  Result<formats::ParsedServer> parsed = Error{};
  if (starts_with(link, "vmess://")) {
    parsed = formats::parse_vmess_url(link);
  } else if (starts_with(link, "trojan://")) {
    parsed = formats::parse_trojan_url(link);
  } else if (starts_with(link, "ss://")) {
    parsed = formats::parse_ss_url(link);
  } else if (starts_with(link, "hysteria2://") || starts_with(link, "hy2://")) {
    parsed = formats::parse_hysteria2_url(link);
  } else if (starts_with(link, "tuic://")) {
    parsed = formats::parse_tuic_url(link);
  } else {
    return Error{
        "Unsupported link format. Supported: vless://, vmess://, trojan://, ss://, hysteria2://, "
        "hy2://, tuic://"};
  }
  if (!parsed) return parsed.error();
  return server_from_parsed(*parsed);
}

Result<Server> parse_vless_link(std::string_view link) {
  if (!starts_with(link, "vless://")) return Error{"Link must start with vless://"};
  auto parsed = formats::parse_vless_url(link);
  if (!parsed) return parsed.error();
  // The subscription parser reads "+" in the name as a space; a pasted link
  // keeps it. The link has parsed once already, so it parses again.
  auto url = base::url::parse(formats::without_host_zone(link));
  if (url && url->fragment) {
    std::string name = base::utf8::to_lossy(
        base::percent::decode_bytes(*url->fragment, base::percent::Plus::Keep));
    parsed->name = name.empty() ? parsed->address : std::move(name);
  }
  return server_from_parsed(*parsed);
}

std::optional<std::string> qp(const base::form_urlencoded::Pairs& pairs, std::string_view key) {
  return formats::query_param(pairs, key);
}

Result<const Server*> auto_select_best(std::span<const Server> servers) {
  if (servers.empty()) return Error{"No servers available"};
  const Server* best = nullptr;
  for (const Server& server : servers) {
    // The strict comparison keeps the earlier of two equal pings. `best` is set only to a server
    // that has a ping, so *best->ping always holds a value.
    if (server.ping && (best == nullptr || *server.ping < *best->ping)) best = &server;
  }
  return best != nullptr ? best : &servers.front();
}

namespace {

// What the probe workers of one test share: the next server to take and the
// outcomes so far, in completion order.
struct TestRun {
  std::mutex mutex;
  std::size_t next = 0;
  std::vector<TestOutcome> outcomes;
};

// One of `concurrency` workers: takes the next untested server until none is
// left, so at most that many probes run at once and a finished probe hands its
// place straight to a waiting server.
base::runtime::Task<bool> probe_worker(ping::ProbeContext context,
                                       std::shared_ptr<const std::vector<Server>> servers,
                                       std::shared_ptr<TestRun> run, std::uint64_t timeout_ms) {
  while (true) {
    std::size_t index = 0;
    {
      // The lock covers only the taking of an index and ends before the co_await, so a slow probe
      // does not block the other workers.
      std::lock_guard lock(run->mutex);
      if (run->next >= servers->size()) co_return true;
      index = run->next++;
    }
    // This reference stays valid while the probe is suspended, because the worker's own shared_ptr
    // keeps the vector alive.
    const Server& server = (*servers)[index];
    std::optional<TestOutcome> outcome;
    try {
      base::runtime::Task<Result<std::uint64_t>> probe =
          ping::tcp_ping(context, server.address, server.port, timeout_ms);
      outcome.emplace(server.id, co_await std::move(probe));
    } catch (...) {
      // A throw is recorded like any other outcome, so the worker goes on to the next server and
      // the outcomes still number one per server.
      outcome.emplace("unknown",
                      Error{"Task panicked: " + base::runtime::describe(std::current_exception())});
    }
    std::lock_guard lock(run->mutex);
    run->outcomes.push_back(std::move(*outcome));
  }
}

}  // namespace

base::runtime::Task<std::vector<TestOutcome>> test_all_servers(ping::ProbeContext context,
                                                               std::vector<Server> servers,
                                                               std::size_t concurrency,
                                                               std::uint64_t timeout_ms) {
  if (servers.empty()) co_return std::vector<TestOutcome>();
  auto shared_servers = std::make_shared<const std::vector<Server>>(std::move(servers));
  auto run = std::make_shared<TestRun>();
  run->outcomes.reserve(shared_servers->size());
  // At least one worker and at most one per server: for 3 servers, a concurrency of 0 gives 1 and
  // 50 gives 3. std::clamp needs an upper bound no lower than 1, which the empty check above
  // ensures.
  const std::size_t workers = std::clamp<std::size_t>(concurrency, 1, shared_servers->size());
  std::vector<base::runtime::Task<bool>> tasks;
  tasks.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    tasks.push_back(probe_worker(context, shared_servers, run, timeout_ms));
  }
  base::runtime::Executor executor = co_await asio::this_coro::executor;
  base::runtime::Task<std::vector<base::runtime::Joined<bool>>> all =
      base::runtime::join_all(executor, std::move(tasks));
  (void)co_await std::move(all);  // Workers catch their probes' exceptions.
  std::lock_guard lock(run->mutex);
  co_return std::move(run->outcomes);
}

}  // namespace server::manager
