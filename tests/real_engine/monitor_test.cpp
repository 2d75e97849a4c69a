// The real engine's log lines through the log classifier and the upstream
// monitor: a far server that goes away turns the status "down", and its
// return "ok" again. The engine's document logs at warning level, so no
// success line is ever written: "ok" comes from the quiet period, which this
// test waits for in real time (about half a minute).

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "commands/server.h"
#include "core/activity/upstream_monitor.h"
#include "engine_fixture.h"

namespace real_engine {
namespace {

using namespace commands::connection_flow;
using testing_support::eventually;
namespace monitor = core::upstream_monitor;

TEST_F(RealEngineTest, AServerThatGoesAwayTurnsTheUpstreamDownAndItsReturnOk) {
  base::log::CaptureSink log;
  auto added = commands::server::add_server_manual(
      app_.handle(), share_link(far_->keys(), 0, "127.0.0.1", far_->port(0)));
  ASSERT_TRUE(added);
  ASSERT_TRUE(app_.run(connect::run(app_.handle(), added->id)));
  const auto statuses = [&] {
    std::vector<std::string> words;
    for (const auto& event : app_.events()) {
      if (event.name == monitor::UPSTREAM_STATUS_EVENT) {
        words.push_back(event.payload.get<std::string>());
      }
    }
    return words;
  };

  far_->stop();
  const std::string socks = fmt::format("socks5h://127.0.0.1:{}", engine_->ACTIVE_SOCKS_PORT);
  // Each refused dial is one failure line; the connect's grace period
  // ignores the first few seconds of them.
  ASSERT_TRUE(eventually(
      [&] {
        EXPECT_FALSE(fetch_through(socks, hello_url()));
        return !statuses().empty();
      },
      std::chrono::seconds(30)));
  EXPECT_EQ(statuses(), (std::vector<std::string>{"down"}));
  // The engine's own line went to the diagnostic log, escapes stripped.
  const std::string refused = fmt::format(
      "connection: open connection to 127.0.0.1:{} using outbound/shadowsocks[{}]: dial tcp "
      "127.0.0.1:{}: connect: connection refused",
      far_->target().port(), added->id, far_->port(0));
  bool logged = false;
  for (const base::log::Record& record : log.records()) {
    logged |= record.level == base::log::Level::Error &&
              record.message.starts_with("[sing-box stderr] +") &&
              record.message.find(refused) != std::string::npos &&
              record.message.find('\x1b') == std::string::npos;
  }
  EXPECT_TRUE(logged);

  far_->restart();
  auto body = fetch_through(socks, hello_url());
  ASSERT_TRUE(body) << body.error().message;
  EXPECT_TRUE(eventually([&] { return statuses().size() == 2; }, std::chrono::seconds(60)));
  EXPECT_EQ(statuses(), (std::vector<std::string>{"down", "ok"}));
  ASSERT_TRUE(app_.run(disconnect::run(app_.handle())));
}

}  // namespace
}  // namespace real_engine
