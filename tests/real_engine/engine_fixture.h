#pragma once

// The connection flows over the real engine: a test application whose engine
// is the real sing-box (with its own digest), the leak check's IP-echo service
// and the engine's DNS settings on loopback, and a far engine serving every
// protocol's inbound, shared by the tests of a suite. Everything runs in the
// network namespace of the test's own (testing/real_engine.h).

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "commands/connection_flow/connection_flow.h"
#include "commands/connection_flow/engine_ops.h"
#include "commands/connection_flow/flows.h"
#include "commands/connection_flow/owner.h"
#include "commands/proxy.h"
#include "commands/sidecar_commands.h"
#include "config/app_config.h"
#include "core/activity/logs.h"
#include "core/activity/stats.h"
#include "core/engine/sidecar.h"
#include "testing/eventually.h"
#include "testing/http_server.h"
#include "testing/real_engine.h"
#include "testing/standin.h"
#include "testing/temp_dir.h"
#include "testing/test_app.h"

namespace real_engine {

// The engine's timings in these tests: quick health checks.
core::sidecar::EngineTimings engine_timings();

// The body the far end's target serves at /hello.
inline constexpr const char* HELLO = "hello through the real engine";

// Where the far end runs: its inbounds' address, the address clients use for
// the HTTP target (which listens on 127.0.0.1 beside the far engine; another
// address is turned into that one by the far engine), and the named network
// namespace of both (empty: this process's own).
struct Placement {
  std::string listen = "127.0.0.1";
  std::string target_address = "127.0.0.1";
  std::string netns;
};

// The process-wide part: the far engine, its keys and the HTTP target.
class FarEnd {
 public:
  // Null (with the reason in `why`) when the private network or the keys are
  // missing.
  static std::unique_ptr<FarEnd> start(std::string& why, Placement placement = {});

  const Keys& keys() const { return keys_; }
  std::uint16_t port(std::size_t index) const { return ports_.at(index); }
  testing_support::HttpServer& target() { return *target_; }
  // The target's URL for `path`, at its own address.
  std::string target_url(const std::string& path) const;
  RunningProgram& engine() { return *engine_; }
  // How many relays of the far engine's inbound for PROTOCOLS[index] went to
  // the target so far.
  std::size_t relays(std::size_t index) const;
  // Stops the far engine (its servers go away) and starts it again.
  void stop();
  void restart();

 private:
  FarEnd() = default;
  testing_support::TempDir dir_;
  Placement placement_;
  Keys keys_;
  std::vector<std::uint16_t> ports_;
  std::unique_ptr<testing_support::HttpServer> target_;
  std::unique_ptr<RunningProgram> engine_;
};

class RealEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  ~RealEngineTest() override;

  std::string hello_url() const { return far_->target_url("/hello"); }
  // GETs /hello through the engine's SOCKS inbound and its HTTP inbound.
  void expect_hello_through_both_inbounds();
  std::vector<std::string> state_events() const;
  std::optional<std::uint32_t> engine_pid() const;

  static inline std::unique_ptr<FarEnd> far_;
  static inline std::string skip_reason_;

  testing_support::HttpServer echo_;
  testing_support::TestApp app_{testing_support::TestApp::Options{
      .ip_echo_urls = std::vector<std::string>{echo_.url("/ip")},
      .shipped_files = testing_support::real_engine_shipped_files()}};
  std::shared_ptr<commands::connection_flow::Connection> owner_ =
      commands::connection_flow::Connection::manage(app_.handle(), engine_timings());
  std::shared_ptr<commands::sidecar_commands::SidecarState> engine_ = owner_->engine();
  std::shared_ptr<commands::connection_flow::ConnectionStateWrapper> wrapper_ = owner_->state();
  std::shared_ptr<commands::proxy::ProxyState> proxy_ = owner_->proxy();
  std::shared_ptr<core::logs::LogManager> logs_ =
      std::make_shared<core::logs::LogManager>(app_.handle());
  std::shared_ptr<core::stats::StatsManager> stats_ =
      std::make_shared<core::stats::StatsManager>(app_.handle());
  std::shared_ptr<commands::connection_flow::EngineOps> ops_;
};

}  // namespace real_engine
