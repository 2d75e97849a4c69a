/*
 * Tests the engine commands in two ways. The fixture's tests call them by name with JSON
 * arguments, so they see replies as a caller would: a success is JSON text, a failure the plain
 * error message. Its constructor prepares ports and a matching configuration file, and its
 * destructor stops whatever a test left running. The two tests without the fixture call the
 * command functions directly, on apps whose shipped files are chosen to make the digest check
 * fail, find nothing or be skipped.
 */
#include "commands/sidecar_commands.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/utf8.h"
#include "lib/command_names.h"
#include "platform/tun_mode.h"
#include "testing/command_fixture.h"
#include "testing/engine_timings.h"
#include "testing/files.h"
#include "testing/standin.h"
#include "testing/temp_dir.h"
#include "testing/test_app.h"

namespace commands::sidecar_commands {
namespace {

namespace names = lib::command_names;
using base::json::Value;

// The engine commands through the command table, against the stand-in, at
// the tests' pace: short waits between the health attempts, as many as a
// minute holds, and a short restart pause.

class SidecarCommandsTest : public lib::CommandFixture {
 protected:
  SidecarCommandsTest()
      : SidecarCommandsTest(std::make_shared<testing_support::StandinScriptLauncher>()) {}
  // The launcher is copied into the base's options before being moved into the member, which is
  // safe because a base is initialised before the members. Both then share one launcher, so a test
  // can still script the engine after the app is built.
  explicit SidecarCommandsTest(std::shared_ptr<testing_support::StandinScriptLauncher> launcher)
      : CommandFixture({.launcher = launcher},
                       testing_support::quick_engine_timings(std::chrono::milliseconds(2))),
        launcher_(std::move(launcher)) {
    state_ = *test_app_.handle().state<SidecarState>();
    const auto ports = testing_support::free_loopback_ports(2);
    state_->set_active_ports(ports[0], ports[0] + 1, ports[1]);
    Value doc = base::json::parse(R"({
      "outbounds": [
        {"type": "selector", "tag": "proxy-out", "outbounds": ["direct"], "default": "direct"},
        {"type": "direct", "tag": "direct"}, {"type": "block", "tag": "block"}],
      "inbounds": [{"type": "socks", "tag": "socks-in", "listen": "127.0.0.1", "listen_port": 1}],
      "experimental": {"clash_api": {"external_controller": "", "secret": "k"}}
    })")
                    .value();
    doc["inbounds"][0]["listen_port"] = ports[0];
    doc["experimental"]["clash_api"]["external_controller"] =
        "127.0.0.1:" + std::to_string(ports[1]);
    testing_support::write_file(test_app_.data_dir() / "sing-box-config.json",
                                base::json::to_pretty(doc));
    config_path_ = base::utf8::path_text(test_app_.data_dir() / "sing-box-config.json");
    config_args_ = base::json::to_compact(Value{{"configPath", config_path_}});
  }

  // Runs before the base is destroyed, while the app can still take commands. The reply is dropped
  // because a test that left no engine running gets an error here.
  ~SidecarCommandsTest() override { (void)call(names::STOP_SIDECAR); }

  // Reads false when the record gives no value, so a failed access cannot satisfy a check that
  // expects true.
  bool tun_flag() {
    return state_->with([](core::sidecar::SidecarState& record) { return record.tun_mode; })
        .value_or(false);
  }

  std::shared_ptr<testing_support::StandinScriptLauncher> launcher_;
  std::shared_ptr<SidecarState> state_;
  std::string config_path_;
  std::string config_args_;
};

TEST_F(SidecarCommandsTest, RepliesFollowTheEngine) {
  struct Row {
    const char* name;
    std::string_view command;
    std::string args;
    const char* reply;  // the JSON reply, or the error's text
    bool ok;
  };
  // Only the first start passes tunMode. The later rows use config_args_, which leaves it out, so
  // the flag checked at the end can only come from that start.
  const std::string with_tun =
      base::json::to_compact(Value{{"configPath", config_path_}, {"tunMode", true}});
  // The order matters, as each row relies on the engine state left by the one before. The refused
  // second start leaves the engine up for the restart, and the last restart follows a stop to show
  // that it also works from nothing.
  const Row rows[] = {
      {"fresh status", names::SIDECAR_STATUS, "{}", R"({"status":"stopped","error":null})", true},
      {"stop with nothing running", names::STOP_SIDECAR, "{}", "sing-box sidecar is not running",
       false},
      {"start", names::START_SIDECAR, with_tun, "\"Sidecar started\"", true},
      {"running", names::SIDECAR_STATUS, "{}", R"({"status":"running","error":null})", true},
      {"a second start", names::START_SIDECAR, config_args_, "sing-box sidecar is already running",
       false},
      {"restart", names::RESTART_SIDECAR, config_args_, "\"Sidecar restarted\"", true},
      {"stop", names::STOP_SIDECAR, "{}", "\"Sidecar stopped\"", true},
      {"restart with nothing running", names::RESTART_SIDECAR, config_args_,
       "\"Sidecar restarted\"", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Result<std::string> reply = call(row.command, row.args);
    if (row.ok) {
      // A wrong kind of outcome ends the test, since the remaining rows would run from the wrong
      // state.
      ASSERT_TRUE(reply) << reply.error().message;
      EXPECT_EQ(*reply, row.reply);
    } else {
      ASSERT_FALSE(reply) << *reply;
      EXPECT_EQ(reply.error().message, row.reply);
    }
  }
  // Both restarts kept the TUN flag of the start.
  EXPECT_TRUE(tun_flag());
}

// An engine slow to come up, as on a busy machine (here its listeners come a
// second late), is waited for.
TEST_F(SidecarCommandsTest, AnEngineSlowToListenIsWaitedFor) {
  launcher_->set_script(test_app_.data_dir().parent_path() / "standin-script.json",
                        Value{{"sing-box", {{"listen_delay_ms", 1000}}}});
  Result<std::string> reply = call(names::START_SIDECAR, config_args_);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(*reply, "\"Sidecar started\"");
  EXPECT_EQ(call(names::SIDECAR_STATUS).value_or("?"), R"({"status":"running","error":null})");
}

TEST_F(SidecarCommandsTest, AFailedStartShowsInTheStatus) {
  // Replaces the constructor's configuration at the same path, so config_args_ still applies. The
  // text is valid JSON, but a number stands where the list of inbounds belongs.
  testing_support::write_file(test_app_.data_dir() / "sing-box-config.json", "{\"inbounds\": 3}");
  Result<std::string> reply = call(names::START_SIDECAR, config_args_);
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().message.starts_with("sing-box config validation failed!\nstdout: "))
      << reply.error().message;
  // Keys in the record's order: status, then error.
  const std::string error_text = base::json::to_compact(Value(reply.error().message));
  // The message contains line breaks, so it is encoded as a JSON string before being joined in;
  // the raw text would never match the reply.
  EXPECT_EQ(call(names::SIDECAR_STATUS).value_or("?"),
            R"({"status":"error","error":)" + error_text + "}");
}

TEST_F(SidecarCommandsTest, IntegrityAndCapabilityReplies) {
  Result<std::string> verified = call(names::VERIFY_SIDECAR_INTEGRITY);
  ASSERT_TRUE(verified) << verified.error().message;
  EXPECT_TRUE(verified->starts_with("\"sing-box binary verified: ")) << *verified;

  EXPECT_EQ(call(names::CHECK_TUN_CAPABILITY).value_or("?"), "false");
  // Without administrator rights the command replies with an error even when the relaunch
  // succeeds. Once the relaunch is set to fail, the reply carries its reason instead.
  EXPECT_EQ(call(names::ENSURE_TUN_CAPABILITY).error().message,
            "Restarting with elevated privileges...");
  test_app_.platform().elevation->set_relaunch_result(Error{"declined"});
  EXPECT_EQ(call(names::ENSURE_TUN_CAPABILITY).error().message,
            platform::tun_mode::rights_missing_message("declined"));
}

// A build whose engine differs from its digest, or that finds none.
TEST(SidecarIntegrityCommandTest, ReportsTheRealOutcome) {
  testing_support::TempDir dir;
  testing_support::write_file(dir / "sing-box", "not the stand-in");
  struct Row {
    const char* name;
    base::ShippedFiles files;
    const char* starts_with;
  };
  const std::string baked(testing_support::SINGBOX_STANDIN_SHA256);
  // The first and last rows use the same foreign file: with a digest it is refused, without one it
  // is reported as skipped. The "missing" row points at a directory that is never created.
  const Row rows[] = {
      {"tampered",
       {dir.path(), {}, baked},
       "SHA256 integrity check failed for sing-box binary. Expected: "},
      {"missing", {dir / "nowhere", {}, baked}, "sing-box binary not found at (any candidate"},
      {"no digest in this build",
       {dir.path(), {}, ""},
       "Integrity check skipped: this build has no digest for sing-box"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new app for each row, because the shipped files are given at construction.
    testing_support::TestApp app(testing_support::TestApp::Options{.shipped_files = row.files});
    Result<std::string> outcome = verify_sidecar_integrity(app.handle());
    const std::string text = outcome ? *outcome : outcome.error().message;
    EXPECT_TRUE(text.starts_with(row.starts_with)) << text;
    // Only the row without a digest succeeds; the other two must come back as errors, not just as
    // matching text.
    EXPECT_EQ(outcome.has_value(), std::string(row.name) == "no digest in this build");
  }
}

// A start that fails leaves no engine for a stop to end, and so nothing else
// that would let go of the engine's file, held (Windows) since the start read
// its digest.
TEST(SidecarStartFailureTest, AFailedStartLetsGoOfTheEngine) {
  testing_support::TempDir dir;
  testing_support::write_file(dir / "sing-box.exe", "not the stand-in");
  testing_support::TestApp app(testing_support::TestApp::Options{
      .shipped_files = base::ShippedFiles{
          dir.path(), {}, std::string(testing_support::SINGBOX_STANDIN_SHA256)}});
  auto state = std::make_shared<SidecarState>();
  // Both rounds share one state, so the restart begins from what the failed start left. With no
  // engine to stop, it goes on to the start and fails on the same digest.
  for (bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "restart" : "start");
    Result<std::string> outcome =
        restart ? app.run(restart_sidecar(app.handle(), state, std::nullopt))
                : app.run(start_sidecar(app.handle(), state, std::nullopt, false));
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().message.starts_with("SHA256 integrity check failed"))
        << outcome.error().message;
    // Checked after each round, so a hold left by the start is not blamed on the restart.
    Result<void> deletable = testing_support::open_for_delete(dir / "sing-box.exe");
    EXPECT_TRUE(deletable) << deletable.error().message;
  }
}

}  // namespace
}  // namespace commands::sidecar_commands
