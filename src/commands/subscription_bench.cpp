// Import and refresh of a 1,000-server feed served on loopback, into a store
// that already holds 1,000 servers. Each iteration starts from a fresh data
// directory; only the command itself is timed.

#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "base/log.h"
#include "commands/subscription.h"
#include "server/server.h"
#include "subscription/subscription.h"
#include "testing/http_server.h"
#include "testing/test_app.h"

namespace {

constexpr int FEED_SERVERS = 1000;
constexpr int STORED_SERVERS = 1000;

std::string feed_of(int count, const std::string& prefix) {
  std::string feed;
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    feed += "trojan://pw" + n + "@" + prefix + n + ".example.com:443#" + prefix + n + "\n";
  }
  return feed;
}

// A data directory whose store holds STORED_SERVERS hand-added servers.
std::unique_ptr<testing_support::TestApp> app_with_stored_servers() {
  auto app = std::make_unique<testing_support::TestApp>();
  auto filled = server::modify_servers(app->handle(), [](std::vector<server::Server>& servers) {
    for (int i = 0; i < STORED_SERVERS; ++i) {
      server::Server s;
      s.id = "stored-" + std::to_string(i);
      s.name = s.id;
      s.address = "stored" + std::to_string(i) + ".example.net";
      s.port = 443;
      s.protocol = "trojan";
      s.password = "x";
      s.status = "available";
      s.added_at = "2024-01-01T00:00:00+00:00";
      servers.push_back(s);
    }
    return Result<void>{};
  });
  if (!filled) return nullptr;
  return app;
}

void BM_ImportFeed(benchmark::State& state) {
  testing_support::HttpServer server;
  server.route("/feed", testing_support::ScriptedResponse::text(feed_of(FEED_SERVERS, "s")));
  const std::string url = server.url("/feed", "feed.test");
  for (auto _ : state) {
    state.PauseTiming();
    auto app = app_with_stored_servers();
    state.ResumeTiming();
    auto imported =
        app->run(commands::subscription::add_subscription_with_fetch(app->handle(), url, "bench"));
    if (!imported) state.SkipWithError(imported.error().message.c_str());
    state.PauseTiming();
    app.reset();
    state.ResumeTiming();
  }
}

void BM_RefreshFeed(benchmark::State& state) {
  testing_support::HttpServer server;
  server.route("/feed", testing_support::ScriptedResponse::text(feed_of(FEED_SERVERS, "s")));
  const std::string url = server.url("/feed", "feed.test");
  for (auto _ : state) {
    state.PauseTiming();
    // The feed's servers are stored beside the hand-added ones; the refresh
    // updates all of them.
    auto app = app_with_stored_servers();
    auto imported =
        app->run(commands::subscription::add_subscription_with_fetch(app->handle(), url, "bench"));
    if (!imported) {
      state.SkipWithError(imported.error().message.c_str());
      break;
    }
    state.ResumeTiming();
    auto refreshed =
        app->run(commands::subscription::fetch_subscription(app->handle(), imported->id));
    if (!refreshed) state.SkipWithError(refreshed.error().message.c_str());
    state.PauseTiming();
    app.reset();
    state.ResumeTiming();
  }
}

BENCHMARK(BM_ImportFeed)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_RefreshFeed)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The stores log every read and write; keep the figures readable.
  base::log::set_filter("warn");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
