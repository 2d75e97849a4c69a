#pragma once

// The host's half of the bridge script (host/bridge.js), the same for every
// host: a message from the page is a command call for the command table or a
// call of one of the few host functions the page is granted; its reply is the
// JSON text {"ok": value} or {"error": "text"}. Events reach the page through
// the script that event_script builds. Thread-safe; a reply may come from any
// thread, exactly once.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "platform/autostart.h"
#include "platform/opener.h"

namespace host::bridge {

// A command call's arguments: a JSON value (normally an object whose keys are
// the argument keys), or raw bytes that the page sent instead of a value.
class Payload {
 public:
  Payload() : json_(base::json::Value::object()) {}
  explicit Payload(base::json::Value json) : json_(std::move(json)) {}
  static Payload raw(std::string bytes) {
    Payload payload(base::json::Value(nullptr));
    payload.bytes_ = std::move(bytes);
    return payload;
  }

  bool is_raw() const { return bytes_.has_value(); }
  // The JSON value; null for a raw payload.
  const base::json::Value& json() const { return json_; }
  // The raw bytes; empty for a JSON payload.
  std::string_view bytes() const { return bytes_ ? std::string_view(*bytes_) : ""; }

 private:
  base::json::Value json_;
  std::optional<std::string> bytes_;
};

// Called exactly once with a command's outcome, from any thread: the reply as
// compact JSON text (records keep their declared key order), or the error.
using CommandReply = std::function<void(Result<std::string> reply_json)>;
// The command table's entry point: false, with `reply` untouched, for a name
// it does not know.
using Dispatcher =
    std::function<bool(std::string_view command, const Payload& payload, CommandReply)>;
// Receives the reply text for the page, exactly once, from any thread.
using Reply = std::function<void(std::string reply_json)>;

// The page's first contentful paint as the Paint Timing API gave it: its
// start in milliseconds after the page's time origin (the navigation), and
// that origin in milliseconds since the Unix epoch.
struct FirstPaint {
  double start_ms = 0;
  double origin_ms = 0;
};

// The Servers screen's timing from a measuring run (host/servers_screen_bench.js):
// how many servers the core listed, and each step's times in milliseconds,
// one a round (two keystrokes a round); `reads` are list_servers calls
// through the bridge alone.
struct ServersScreenTimes {
  double servers = 0;
  std::vector<double> renders;
  std::vector<double> keystrokes;
  std::vector<double> clears;
  std::vector<double> reads;
};

// How far a measuring run of connect cycles got (host/cycles_bench.js): the
// cycles done, how many of their calls failed, and the rows the Logs screen
// shows.
struct CycleProgress {
  double cycles = 0;
  double failures = 0;
  double entries = 0;
};

// What the page may reach of the host besides the commands.
struct HostFunctions {
  platform::Opener& opener;
  platform::Autostart& autostart;
  // Takes the page's "bench.first_paint" report; without it (a normal start)
  // the name is not permitted.
  std::function<void(FirstPaint)> first_paint = nullptr;
  // Takes the page's "bench.servers_screen" report; likewise refused without it.
  std::function<void(const ServersScreenTimes&)> servers_screen = nullptr;
  // Takes the page's "bench.cycles" report; likewise refused without it.
  std::function<void(const CycleProgress&)> cycles = nullptr;
};

// The host functions the page is granted, by the names bridge.js sends.
inline constexpr std::string_view GRANTED_HOST_FUNCTIONS[] = {
    "app.version",     "autostart.enable",  "autostart.disable",    "autostart.is_enabled",
    "opener.open_url", "bench.first_paint", "bench.servers_screen", "bench.cycles"};

// What a host that wants the first paint reported sets before the bridge
// script runs; bridge.js then reports it once through "bench.first_paint".
inline constexpr std::string_view REPORT_FIRST_PAINT_SCRIPT =
    "window.__TESSAL_REPORT_PAINT__ = true;\n";

// What a host that measures the Servers screen sets before the bridge script:
// host/servers_screen_bench.js, injected after the bridge, then runs `rounds`
// rounds once the page has loaded and reports through "bench.servers_screen".
std::string servers_screen_bench_flag(unsigned rounds);

// What a host that measures connect cycles sets before the bridge script:
// host/cycles_bench.js, injected after the bridge, then runs `cycles` cycles
// with the Logs screen open once the page has loaded and reports through
// "bench.cycles".
std::string cycles_bench_flag(unsigned cycles);

// Handles one message of the page: {"kind": "invoke", "command", "args"} (or
// "bytes", Base64, for a raw payload) or {"kind": "host", "name", "args"}. A
// command that throws, or that drops its reply without using it, still answers
// with an error, so no call of the page waits forever.
void handle_message(std::string_view message, const Dispatcher& dispatch, HostFunctions host,
                    Reply reply);

// {"ok": <value_json>} and {"error": "<message>"}.
std::string ok_reply(std::string_view value_json);
std::string error_reply(std::string_view message);

// Whether the page may open `url`: only a well-formed https address.
Result<void> check_open_target(std::string_view url);

// The script that hands one event to the page's listeners (bad UTF-8 repaired,
// so the script is always valid).
std::string event_script(std::string_view event, std::string_view payload_json);

}  // namespace host::bridge
