/*
 * Checks the bridge from outside: the BridgeTest cases hand handle_message a JSON message and
 * compare the reply text, with fakes in place of the opener, the autostart entry and the command
 * table. The fixture's call and call_host collect replies in a list and expect exactly one, so a
 * missing or doubled answer fails the test that caused it. The measuring reports are tried against
 * hosts with and without the matching callback. One test answers from a second thread and joins it
 * before looking, and the last one examines the script text that carries events.
 */
#include "host/bridge.h"

#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/embedded_assets.h"

namespace host::bridge {
namespace {

struct FakeOpener : platform::Opener {
  // Records each address handed over, so a test can prove that a refused one never got here.
  std::vector<std::string> opened;
  Result<void> open_url(const std::string& url) override {
    opened.push_back(url);
    return {};
  }
};

struct FakeAutostart : platform::Autostart {
  // Set by enable and read by is_enabled, so the order of calls within a test matters; GoogleTest
  // builds a new fixture for each test, which resets it.
  bool enabled = false;
  Result<void> enable() override {
    enabled = true;
    return {};
  }
  // Fails every time, which gives the tests a platform error whose text must reach the page
  // unchanged.
  Result<void> disable() override { return Error{"Run key is read-only"}; }
  Result<bool> is_enabled() override { return enabled; }
};

class BridgeTest : public ::testing::Test {
 protected:
  // Sends one message and returns the reply, which must come exactly once.
  std::string call(std::string_view message, const Dispatcher& dispatch = nullptr) {
    // The host built here has no callbacks for the measuring reports, so those names are refused
    // through this helper.
    return call_host(message, {opener_, autostart_}, dispatch);
  }

  // The same to a host granting `host`.
  std::string call_host(std::string_view message, const HostFunctions& host,
                        const Dispatcher& dispatch = nullptr) {
    std::vector<std::string> replies;
    // An empty `dispatch` selects the default table. Capturing `replies` by reference works
    // because every command of that table answers, or drops its reply, before handle_message
    // returns.
    handle_message(message, dispatch ? dispatch : dispatcher(), host,
                   [&](std::string reply) { replies.push_back(std::move(reply)); });
    EXPECT_EQ(replies.size(), 1u);
    return replies.empty() ? "" : replies.front();
  }

  // A small command table with a branch for each outcome handle_message must cope with: a value,
  // an error, an exception, a dropped reply and an unknown name.
  static Dispatcher dispatcher() {
    return [](std::string_view command, const Payload& payload, CommandReply reply) {
      if (command == "echo") {
        reply(payload.is_raw()
                  ? base::json::to_compact(std::to_string(payload.bytes().size()) + " bytes")
                  : base::json::to_compact(payload.json()));
      } else if (command == "fail") {
        reply(Error{"Server abc not found"});
      } else if (command == "throws") {
        throw std::runtime_error("bad state");
      } else if (command == "forgets") {
        // Drops the reply without using it.
      } else {
        // handle_message turns this false into the "not found" reply.
        return false;
      }
      return true;
    };
  }

  FakeOpener opener_;
  FakeAutostart autostart_;
};

// Each row is one message and the exact reply text, so the error wording is part of what is
// checked. The "Echo" row ends in the table's last branch because the comparison there is
// case-sensitive, and the raw row's eight Base64 characters with two padding signs decode to 6 - 2
// = 4 bytes.
TEST_F(BridgeTest, InvokeRepliesWithTheValueOrTheCoreTextUnchanged) {
  struct Row {
    const char* name;
    const char* message;
    // Null where the parser's own wording follows the prefix, and then just the prefix is
    // compared.
    const char* reply;
  };
  const Row rows[] = {
      {"value", R"({"kind":"invoke","command":"echo","args":{"serverId":"s1"}})",
       R"({"ok":{"serverId":"s1"}})"},
      {"missing args are an empty object", R"({"kind":"invoke","command":"echo"})", R"({"ok":{}})"},
      {"operation error", R"({"kind":"invoke","command":"fail","args":{}})",
       R"({"error":"Server abc not found"})"},
      {"unknown command", R"({"kind":"invoke","command":"Echo","args":{}})",
       R"({"error":"command Echo not found"})"},
      {"command throws", R"({"kind":"invoke","command":"throws"})",
       R"({"error":"command throws failed: bad state"})"},
      {"command drops its reply", R"({"kind":"invoke","command":"forgets"})",
       R"({"error":"command forgets ended without a reply"})"},
      {"not JSON", "{", nullptr},
      {"not an object", "[]", R"({"error":"malformed bridge message: not an object"})"},
      {"no command", R"({"kind":"invoke"})",
       R"({"error":"malformed bridge message: invoke without a command"})"},
      {"raw bytes", R"({"kind":"invoke","command":"echo","bytes":"AAF/gA=="})",
       R"({"ok":"4 bytes"})"},
      {"bytes that are not Base64", R"({"kind":"invoke","command":"echo","bytes":"AA="})",
       R"({"error":"malformed bridge message: bytes are not Base64: Invalid padding"})"},
      {"unknown kind", R"({"kind":"emit","name":"tray-action"})",
       R"({"error":"malformed bridge message: unknown kind \"emit\""})"},
      // Every field of the wrong kind is refused by name, and the host lives on.
      {"kind a number", R"({"kind":1})",
       R"({"error":"malformed bridge message: kind is not a text"})"},
      {"kind null", R"({"kind":null,"command":"echo"})",
       R"({"error":"malformed bridge message: kind is not a text"})"},
      {"kind a list", R"({"kind":["invoke"],"command":"echo"})",
       R"({"error":"malformed bridge message: kind is not a text"})"},
      {"kind missing", R"({"command":"echo"})",
       R"({"error":"malformed bridge message: kind is missing"})"},
      {"command a number", R"({"kind":"invoke","command":5})",
       R"({"error":"malformed bridge message: command is not a text"})"},
      {"host name an object", R"({"kind":"host","name":{}})",
       R"({"error":"malformed bridge message: name is not a text"})"},
      {"args a list", R"({"kind":"invoke","command":"echo","args":[1]})",
       R"({"error":"malformed bridge message: args is not an object"})"},
      {"host args a text", R"({"kind":"host","name":"opener.open_url","args":"https://x.org"})",
       R"({"error":"malformed bridge message: args is not an object"})"},
      {"bytes a number", R"({"kind":"invoke","command":"echo","bytes":5})",
       R"({"error":"malformed bridge message: bytes is not a text"})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string reply = call(row.message);
    if (row.reply != nullptr) {
      EXPECT_EQ(reply, row.reply);
    } else {
      EXPECT_EQ(reply.rfind(R"({"error":"malformed bridge message: )", 0), 0u) << reply;
    }
  }
}

// The command answers twice from its own thread, possibly after handle_message has returned;
// ReplyOnce must pass on the first text and drop the second.
TEST_F(BridgeTest, LateReplyFromAnotherThreadArrivesOnce) {
  std::promise<std::string> reply;
  std::thread worker;
  Dispatcher later = [&](std::string_view, const Payload&, CommandReply done) {
    // `done` is captured by copy, which keeps the shared ReplyOnce alive once the dispatcher has
    // returned.
    worker = std::thread([done] {
      done(std::string("\"first\""));
      done(std::string("\"second\""));
    });
    return true;
  };
  int replies = 0;
  handle_message(R"({"kind":"invoke","command":"slow"})", later, {opener_, autostart_},
                 [&](std::string text) {
                   // The count guards set_value, which throws when called a second time; a doubled
                   // reply then shows up in the final count instead.
                   if (++replies == 1) reply.set_value(text);
                 });
  // Joining first makes the plain int readable here without a lock and ensures that both answers
  // have been attempted.
  worker.join();
  EXPECT_EQ(reply.get_future().get(), R"({"ok":"first"})");
  EXPECT_EQ(replies, 1);
}

TEST_F(BridgeTest, OnlyTheGrantedHostFunctionsAnswer) {
  // Must change together with app_config::VERSION.
  EXPECT_EQ(call(R"({"kind":"host","name":"app.version"})"), R"({"ok":"0.2.0"})");
  EXPECT_EQ(call(R"({"kind":"host","name":"autostart.is_enabled"})"), R"({"ok":false})");
  EXPECT_EQ(call(R"({"kind":"host","name":"autostart.enable"})"), R"({"ok":null})");
  EXPECT_EQ(call(R"({"kind":"host","name":"autostart.is_enabled"})"), R"({"ok":true})");
  EXPECT_EQ(call(R"({"kind":"host","name":"autostart.disable"})"),
            R"({"error":"Run key is read-only"})");

  // Names outside the granted set, among them one with a trailing blank, which shows that matching
  // is exact.
  for (const char* name : {"event.emit", "event.emit_to", "window.hide", "window.set_size",
                           "shell.execute", "process.exit", "app.version "}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(call(std::string(R"({"kind":"host","name":")") + name + "\"}"),
              std::string(R"({"error":"host function \")") + name + R"(\" is not permitted"})");
  }
}

// The first paint is taken only from a host that asked for it, and only as two numbers.
TEST_F(BridgeTest, FirstPaintReportReachesOnlyAHostThatAsked) {
  // At this size a double still steps in 2^-12 ms, about 0.00024, so the quarter millisecond in
  // origin survives parsing.
  const std::string report =
      R"({"kind":"host","name":"bench.first_paint","args":{"start":812.5,"origin":1781600000123.25}})";
  EXPECT_EQ(call(report), R"({"error":"host function \"bench.first_paint\" is not permitted"})");

  std::vector<FirstPaint> paints;
  auto send = [&](std::string_view message) {
    HostFunctions host{opener_, autostart_, [&](FirstPaint paint) { paints.push_back(paint); }};
    return call_host(message, host);
  };
  EXPECT_EQ(send(report), R"({"ok":null})");
  ASSERT_EQ(paints.size(), 1u);
  EXPECT_DOUBLE_EQ(paints[0].start_ms, 812.5);
  EXPECT_DOUBLE_EQ(paints[0].origin_ms, 1781600000123.25);

  for (const char* args : {R"({})", R"({"start":"812","origin":1})", R"({"start":1})"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(
        send(std::string(R"({"kind":"host","name":"bench.first_paint","args":)") + args + "}"),
        R"({"error":"bench.first_paint needs the keys start and origin with numbers"})");
  }
  // Still one: a malformed report must be refused before the callback runs.
  EXPECT_EQ(paints.size(), 1u);
}

// The Servers screen's timing is taken only from a host that asked for it,
// and only as the servers' number and three lists of numbers.
TEST_F(BridgeTest, ServersScreenReportReachesOnlyAHostThatAsked) {
  // Shaped as two rounds: two renders, clears and reads, and four keystrokes at two a round. Whole
  // and fractional numbers are mixed, and both must arrive as doubles.
  const std::string report =
      R"({"kind":"host","name":"bench.servers_screen","args":{"servers":1000,)"
      R"("renders":[42.5,40],"keystrokes":[19.25,20,18,21],"clears":[25,24],"reads":[9,8.5]}})";
  EXPECT_EQ(call(report), R"({"error":"host function \"bench.servers_screen\" is not permitted"})");

  std::vector<ServersScreenTimes> reports;
  auto send = [&](std::string_view message) {
    // The nullptr fills first_paint, since the braces assign the fields of HostFunctions in
    // declared order.
    HostFunctions host{opener_, autostart_, nullptr,
                       [&](const ServersScreenTimes& times) { reports.push_back(times); }};
    return call_host(message, host);
  };
  EXPECT_EQ(send(report), R"({"ok":null})");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_DOUBLE_EQ(reports[0].servers, 1000);
  EXPECT_EQ(reports[0].renders, (std::vector<double>{42.5, 40}));
  EXPECT_EQ(reports[0].keystrokes, (std::vector<double>{19.25, 20, 18, 21}));
  EXPECT_EQ(reports[0].clears, (std::vector<double>{25, 24}));
  EXPECT_EQ(reports[0].reads, (std::vector<double>{9, 8.5}));
  // A host that takes only the first paint refuses it too.
  EXPECT_EQ(call_host(report, {opener_, autostart_, [](FirstPaint) {}}),
            R"({"error":"host function \"bench.servers_screen\" is not permitted"})");

  // Each row breaks one thing, apart from the empty object. In the list [1,"2"] the first number
  // is already stored when the text is met, yet nothing may reach the callback.
  for (const char* args :
       {R"({})", R"({"servers":"1000","renders":[],"keystrokes":[],"clears":[],"reads":[]})",
        R"({"servers":1000,"renders":[1,"2"],"keystrokes":[],"clears":[],"reads":[]})",
        R"({"servers":1000,"renders":[],"keystrokes":{},"clears":[],"reads":[]})",
        R"({"servers":1000,"renders":[],"keystrokes":[],"clears":[],"reads":null})",
        R"({"servers":1000,"renders":[],"keystrokes":[],"clears":[]})"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(
        send(std::string(R"({"kind":"host","name":"bench.servers_screen","args":)") + args + "}"),
        R"({"error":"bench.servers_screen needs the key servers with a number and renders, )"
        R"(keystrokes, clears and reads with lists of numbers"})");
  }
  EXPECT_EQ(reports.size(), 1u);
}

// Connect cycles' progress is taken only from a host that asked for it, and
// only as three numbers.
TEST_F(BridgeTest, CycleProgressReachesOnlyAHostThatAsked) {
  const std::string report =
      R"({"kind":"host","name":"bench.cycles","args":{"cycles":200,"failures":0,"entries":1431}})";
  EXPECT_EQ(call(report), R"({"error":"host function \"bench.cycles\" is not permitted"})");

  std::vector<CycleProgress> reports;
  auto send = [&](std::string_view message) {
    HostFunctions host{opener_, autostart_, nullptr, nullptr,
                       [&](const CycleProgress& progress) { reports.push_back(progress); }};
    return call_host(message, host);
  };
  EXPECT_EQ(send(report), R"({"ok":null})");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_DOUBLE_EQ(reports[0].cycles, 200);
  EXPECT_DOUBLE_EQ(reports[0].failures, 0);
  EXPECT_DOUBLE_EQ(reports[0].entries, 1431);

  // A null value counts as wrong just like a text or an absent key.
  for (const char* args :
       {R"({})", R"({"cycles":"200","failures":0,"entries":1})", R"({"cycles":200,"failures":0})",
        R"({"cycles":200,"failures":null,"entries":1})"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(
        send(std::string(R"({"kind":"host","name":"bench.cycles","args":)") + args + "}"),
        R"({"error":"bench.cycles needs the keys cycles, failures and entries with numbers"})");
  }
  EXPECT_EQ(reports.size(), 1u);
}

TEST_F(BridgeTest, OpenerTakesOnlyHttpsAddresses) {
  EXPECT_EQ(call(R"({"kind":"host","name":"opener.open_url",)"
                 R"("args":{"url":"https://example.org/releases/tessal-0.3.0.exe"}})"),
            R"({"ok":null})");
  // Besides other schemes the list has an https address without a host and one with credentials,
  // which fail although the scheme fits.
  for (const char* url : {"http://example.org/setup.exe", "file:///C:/Windows/System32/calc.exe",
                          "C:\\Windows\\notepad.exe", "javascript:alert(1)", "mailto:a@b.c",
                          "https://", "https://user:pw@example.org/", "ftp://example.org/x"}) {
    SCOPED_TRACE(url);
    // Built as a JSON value so that the backslashes of the Windows path are escaped; pasted into a
    // text they would form invalid escapes such as \W.
    base::json::Value message = {
        {"kind", "host"}, {"name", "opener.open_url"}, {"args", {{"url", url}}}};
    std::string reply = call(base::json::to_compact(message));
    EXPECT_NE(reply.find("only https addresses open"), std::string::npos) << reply;
  }
  // One entry means that none of the eight refused addresses reached the opener.
  EXPECT_EQ(opener_.opened,
            std::vector<std::string>{"https://example.org/releases/tessal-0.3.0.exe"});
  EXPECT_EQ(call(R"({"kind":"host","name":"opener.open_url","args":{"url":5}})"),
            R"({"error":"opener.open_url needs the key url with a text"})");
}

TEST(BridgeScriptTest, EventScriptCarriesNameAndPayloadAndRepairsBadText) {
  EXPECT_EQ(
      event_script("traffic-stats", R"({"upload":1})"),
      R"(window.__TESSAL_DELIVER__&&window.__TESSAL_DELIVER__("traffic-stats",{"upload":1}))");
  // The lone byte FF is not valid UTF-8 and becomes EF BF BD, the encoding of U+FFFD; the quotes
  // around it stay as they are, as the payload is not escaped.
  EXPECT_EQ(event_script("x", "\"a\xff\""),
            "window.__TESSAL_DELIVER__&&window.__TESSAL_DELIVER__(\"x\",\"a\xEF\xBF\xBD\")");
  // event_script calls __TESSAL_DELIVER__ behind a guard, so a bridge script without that name
  // would lose events silently; these lines check that the names occur in the embedded text.
  EXPECT_NE(embedded_bridge::BRIDGE_JS.find("window.__TESSAL__"), std::string_view::npos);
  EXPECT_NE(embedded_bridge::BRIDGE_JS.find("__TESSAL_DELIVER__"), std::string_view::npos);
}

}  // namespace
}  // namespace host::bridge
