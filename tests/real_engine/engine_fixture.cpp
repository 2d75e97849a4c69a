/*
 * Runs a far engine and its HTTP target for a whole suite and prepares each test's application to
 * connect through them. FarEnd::start needs the private network, then makes keys, ports and target
 * before restart() launches the engine; if a step fails, its reason becomes the skip message of
 * each test. The far engine's log lines later show which protocol's inbound carried a request.
 */
#include "engine_fixture.h"

#include <fmt/format.h>

#include "testing/engine_timings.h"

namespace real_engine {

core::sidecar::EngineTimings engine_timings() {
  return testing_support::quick_engine_timings(std::chrono::milliseconds(5));
}

namespace {

// Enters the private network before any test starts a thread.
class PrivateNetwork : public ::testing::Environment {
 public:
  // The result can be ignored because FarEnd::start checks for the network again and reports the
  // failure as its reason.
  void SetUp() override { (void)enter_private_network(); }
};
// The initializer registers the environment before main runs; GoogleTest owns the object and
// deletes it.
[[maybe_unused]] ::testing::Environment* const PRIVATE_NETWORK =
    ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

}  // namespace

std::unique_ptr<FarEnd> FarEnd::start(std::string& why, Placement placement) {
  if (!in_private_network()) {
    why = "needs a network namespace of its own (root): " + private_network_failure();
    return nullptr;
  }
  // The constructor is private, so std::make_unique cannot be used here.
  std::unique_ptr<FarEnd> far(new FarEnd());
  far->placement_ = std::move(placement);
  auto keys = make_keys(far->dir_.path());
  if (!keys) {
    why = keys.error().message;
    return nullptr;
  }
  far->keys_ = std::move(*keys);
  // The client engine trusts the far engine's certificate as the system's.
  ::setenv("SSL_CERT_FILE", far->keys_.certificate.c_str(), 1);
  // The ports are picked once and kept, so share links made earlier still fit after a restart().
  far->ports_ = testing_support::free_loopback_ports(PROTOCOL_COUNT);
  // The target's sockets belong to the namespace of the thread that makes them.
  auto made = in_namespace(far->placement_.netns,
                           [&] { far->target_ = std::make_unique<testing_support::HttpServer>(); });
  if (!made) {
    why = made.error().message;
    return nullptr;
  }
  far->target_->route("/hello", testing_support::ScriptedResponse::text(HELLO));
  far->restart();
  return far;
}

// The count covers only the current engine run, so a before-and-after comparison must not span a
// stop() or restart().
std::size_t FarEnd::relays(std::size_t index) const {
  if (!engine_) return 0;
  // "inbound/vmess[vmess]: [0] inbound connection to ...": the user's index
  // stands between them for the inbounds with users.
  const std::string inbound = fmt::format("[{}]: ", PROTOCOLS[index]);
  const std::string relay =
      fmt::format("inbound connection to {}:{}", placement_.target_address, target_->port());
  std::size_t found = 0;
  for (const std::string& line : engine_->lines()) {
    // Both texts must be on the same line: the relay text alone would also count requests through
    // other protocols. The bool adds 0 or 1.
    found += line.find(inbound) != std::string::npos && line.find(relay) != std::string::npos;
  }
  return found;
}

std::string FarEnd::target_url(const std::string& path) const {
  return target_->url(path, placement_.target_address);
}

void FarEnd::stop() { engine_.reset(); }

void FarEnd::restart() {
  // The old engine has to go before the new one starts, because both use the same ports;
  // assignment alone would destroy it only after the launch.
  engine_.reset();
  std::vector<std::string> prefix;
  if (!placement_.netns.empty()) prefix = {IP_COMMAND, "netns", "exec", placement_.netns};
  engine_ = run_engine(
      dir_.path(), "far.json",
      server_document(
          keys_, placement_.listen, ports_,
          placement_.target_address == "127.0.0.1" ? std::string() : placement_.target_address),
      std::move(prefix));
}

void RealEngineTest::SetUpTestSuite() {
  // A recorded reason stops a later suite sharing these statics from trying the start again.
  if (!far_ && skip_reason_.empty()) far_ = FarEnd::start(skip_reason_);
}

void RealEngineTest::TearDownTestSuite() { far_.reset(); }

void RealEngineTest::SetUp() {
  // The skip returns from SetUp, so nothing below runs without a far end.
  if (!far_) GTEST_SKIP() << skip_reason_;
  using namespace commands::connection_flow;
  const base::AppHandle& handle = app_.handle();
  handle.states().manage(logs_);
  handle.states().manage(stats_);
  EngineOps ops = make_engine_ops([](int) {});
  ops.poller.period = std::chrono::milliseconds(50);
  // An hour puts the first snapshot beyond the length of a test.
  ops.first_snapshot_after = std::chrono::hours(1);
  // The leak check runs against the loopback echo service.
  ops.tunnel_check.first_wait = std::chrono::milliseconds(1);
  ops.tunnel_check.between_attempts = std::chrono::milliseconds(1);
  // The test keeps a share of the managed object, so it can still change a timing, such as the
  // poller's period, before it connects.
  ops_ = std::make_shared<EngineOps>(std::move(ops));
  handle.states().manage(ops_);
  echo_.route("/ip", testing_support::ScriptedResponse::text("198.51.100.7\n"));
  // The engine's DNS servers on loopback (their answers are never needed:
  // every address here is literal).
  ASSERT_TRUE(config::app_config::modify_config(handle, [](auto& config) {
    config.tun_mode = false;
    config.dns_remote = "127.0.0.1";
    config.dns_direct = "127.0.0.1";
  }));
}

// Stops an engine left running when a failed assertion ended the test early. The destructor's body
// runs before the members are destroyed, so `app_` can still carry out the stop.
RealEngineTest::~RealEngineTest() {
  if (engine_) (void)app_.run(core::sidecar::SidecarManager::stop(engine_));
}

void RealEngineTest::expect_hello_through_both_inbounds() {
  const std::string socks = fmt::format("socks5h://127.0.0.1:{}", engine_->ACTIVE_SOCKS_PORT);
  const std::string http = fmt::format("http://127.0.0.1:{}", engine_->ACTIVE_HTTP_PORT);
  // A failed ASSERT_TRUE leaves only this helper: the second proxy is not tried, but the calling
  // test goes on.
  for (const std::string& proxy : {socks, http}) {
    SCOPED_TRACE(proxy);
    auto body = fetch_through(proxy, hello_url());
    ASSERT_TRUE(body) << body.error().message;
    EXPECT_EQ(*body, HELLO);
  }
}

std::vector<std::string> RealEngineTest::state_events() const {
  std::vector<std::string> words;
  for (const auto& event : app_.events()) {
    if (event.name == "connection-state-changed") words.push_back(event.payload.get<std::string>());
  }
  return words;
}

std::optional<std::uint32_t> RealEngineTest::engine_pid() const {
  return core::sidecar::SidecarManager::pid(*engine_);
}

}  // namespace real_engine
