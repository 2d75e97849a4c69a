/*
 * Turns one JSON message from the page into one reply text. handle_message parses it, read_call
 * checks the fields it knows, and then the kind decides: host calls run in call_host_function and
 * are answered on the spot, while invoke calls go to the dispatcher with the reply wrapped in
 * ReplyOnce, so a command may answer later and from another thread. Messages share no state apart
 * from a constant empty args object. Events go the other way, as script text built by
 * event_script.
 */
#include "host/bridge.h"

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "base/base64.h"
#include "base/json_writer.h"
#include "base/url.h"
#include "base/utf8.h"
#include "host/app_config.h"

namespace host::bridge {
namespace {

// Sends the reply once. If every copy is dropped without a reply, the page
// still gets an answer.
class ReplyOnce {
 public:
  ReplyOnce(Reply reply, std::string what) : reply_(std::move(reply)), what_(std::move(what)) {}
  ~ReplyOnce() {
    // Runs when the last shared copy goes, at the earliest as handle_message returns. exchange
    // yields the old value, so a reply already sent makes this a no-op.
    if (!sent_.exchange(true)) reply_(error_reply(what_ + " ended without a reply"));
  }
  void send(std::string text) {
    // Of two threads arriving together just one sees false and sends; later texts are dropped.
    if (!sent_.exchange(true)) reply_(std::move(text));
  }

 private:
  Reply reply_;
  std::string what_;
  std::atomic<bool> sent_{false};
};

void reply_with(const std::shared_ptr<ReplyOnce>& once, const Result<std::string>& outcome) {
  once->send(outcome ? ok_reply(*outcome) : error_reply(outcome.error().message));
}

Result<ServersScreenTimes> read_servers_screen_times(const base::json::Value& args) {
  // One text covers every way the report can be wrong, so the page learns the expected shape
  // rather than the failing key.
  const Error malformed{
      "bench.servers_screen needs the key servers with a number and renders, keystrokes, "
      "clears and reads with lists of numbers"};
  ServersScreenTimes times;
  auto servers = args.find("servers");
  if (servers == args.end() || !servers->is_number()) return malformed;
  times.servers = servers->get<double>();
  // Each key is paired with the vector it fills. An empty list passes and lengths are not
  // compared; a bad element leaves the half-filled times unreturned, so the caller never sees a
  // partial report.
  for (auto [key, list] :
       {std::pair{"renders", &times.renders}, std::pair{"keystrokes", &times.keystrokes},
        std::pair{"clears", &times.clears}, std::pair{"reads", &times.reads}}) {
    auto found = args.find(key);
    if (found == args.end() || !found->is_array()) return malformed;
    for (const base::json::Value& each : *found) {
      if (!each.is_number()) return malformed;
      list->push_back(each.get<double>());
    }
  }
  return times;
}

Result<CycleProgress> read_cycle_progress(const base::json::Value& args) {
  const Error malformed{"bench.cycles needs the keys cycles, failures and entries with numbers"};
  CycleProgress progress;
  for (auto [key, number] :
       {std::pair{"cycles", &progress.cycles}, std::pair{"failures", &progress.failures},
        std::pair{"entries", &progress.entries}}) {
    auto found = args.find(key);
    if (found == args.end() || !found->is_number()) return malformed;
    *number = found->get<double>();
  }
  return progress;
}

Result<base::json::Value> call_host_function(std::string_view name, const base::json::Value& args,
                                             HostFunctions host) {
  // Success without a value becomes JSON null, so the page gets {"ok":null}.
  auto done = [](Result<void> result) -> Result<base::json::Value> {
    if (!result) return result.error();
    return base::json::Value(nullptr);
  };
  if (name == "app.version") return base::json::Value(std::string(app_config::VERSION));
  if (name == "autostart.enable") return done(host.autostart.enable());
  if (name == "autostart.disable") return done(host.autostart.disable());
  if (name == "autostart.is_enabled") {
    Result<bool> enabled = host.autostart.is_enabled();
    if (!enabled) return enabled.error();
    return base::json::Value(*enabled);
  }
  if (name == "opener.open_url") {
    auto url = args.find("url");
    if (url == args.end() || !url->is_string()) {
      return Error{"opener.open_url needs the key url with a text"};
    }
    const std::string& target = url->get_ref<const std::string&>();
    // The check must come before the opener, which receives the page's text unaltered.
    if (auto allowed = check_open_target(target); !allowed) return allowed.error();
    return done(host.opener.open_url(target));
  }
  // An empty callback makes the condition false, so the name falls through to the same refusal as
  // an unknown one.
  if (name == "bench.first_paint" && host.first_paint) {
    auto start = args.find("start");
    auto origin = args.find("origin");
    if (start == args.end() || !start->is_number() || origin == args.end() ||
        !origin->is_number()) {
      return Error{"bench.first_paint needs the keys start and origin with numbers"};
    }
    host.first_paint(FirstPaint{start->get<double>(), origin->get<double>()});
    return base::json::Value(nullptr);
  }
  if (name == "bench.servers_screen" && host.servers_screen) {
    auto times = read_servers_screen_times(args);
    if (!times) return times.error();
    host.servers_screen(*times);
    return base::json::Value(nullptr);
  }
  if (name == "bench.cycles" && host.cycles) {
    auto progress = read_cycle_progress(args);
    if (!progress) return progress.error();
    host.cycles(*progress);
    return base::json::Value(nullptr);
  }
  return Error{"host function \"" + std::string(name) + "\" is not permitted"};
}

}  // namespace

std::string servers_screen_bench_flag(unsigned rounds) {
  return "window.__TESSAL_BENCH_SERVERS__ = { rounds: " + std::to_string(rounds) + " };\n";
}

std::string cycles_bench_flag(unsigned cycles) {
  return "window.__TESSAL_BENCH_CYCLES__ = { cycles: " + std::to_string(cycles) + " };\n";
}

std::string ok_reply(std::string_view value_json) {
  // The value is inserted as it stands, so it must already be JSON: null gives {"ok":null}, while
  // a bare word would break the reply.
  return "{\"ok\":" + base::utf8::to_lossy(value_json) + "}";
}

std::string error_reply(std::string_view message) {
  std::string text = "{\"error\":";
  // Messages may quote the page's own input, so they are escaped after bad UTF-8 is repaired.
  base::json::append_quoted(text, base::utf8::to_lossy(message));
  text += "}";
  return text;
}

Result<void> check_open_target(std::string_view url) {
  auto parsed = base::url::parse(url);
  if (parsed && parsed->scheme == "https" && !parsed->host.empty() && parsed->username.empty() &&
      parsed->password.empty()) {
    return {};
  }
  return Error{"opening \"" + base::utf8::to_lossy(url) +
               "\" is not allowed: only https addresses open"};
}

std::string event_script(std::string_view event, std::string_view payload_json) {
  // The && guard makes the script do nothing while the page has not defined the function. The
  // payload goes in as an expression, unquoted, so it must be valid JSON.
  std::string script = "window.__TESSAL_DELIVER__&&window.__TESSAL_DELIVER__(";
  base::json::append_quoted(script, base::utf8::to_lossy(event));
  script += ',';
  script += base::utf8::to_lossy(payload_json);
  script += ')';
  return script;
}

namespace {

// The page's fields, each read by its kind: a field of another kind is the
// page's mistake and gets an error reply, never an exception.
constexpr std::string_view MALFORMED = "malformed bridge message: ";

// The text of `key`: nothing when it is missing, an error when it is not a text.
Result<std::optional<std::string>> text_field(const base::json::Value& call, std::string_view key) {
  auto found = call.find(key);
  if (found == call.end()) return std::optional<std::string>();
  // JSON null counts as present and is refused here; only an absent key yields the empty optional.
  if (!found->is_string()) return Error{std::string(key) + " is not a text"};
  return std::optional<std::string>(found->get<std::string>());
}

// The message, its fields checked, before anything runs.
struct Call {
  std::string kind;
  std::optional<std::string> name;
  std::optional<std::string> command;
  const base::json::Value* args = nullptr;
  std::optional<std::string> bytes;
};

// Copies the texts out but leaves args pointing into `call`, which must therefore outlive the
// result.
Result<Call> read_call(const base::json::Value& call) {
  Call read;
  auto kind = text_field(call, "kind");
  if (!kind) return kind.error();
  if (!*kind) return Error{"kind is missing"};
  read.kind = std::move(**kind);
  // All three are checked whatever the kind, so a host call with a numeric bytes field is refused
  // too.
  for (auto [key, slot] : {std::pair{"name", &read.name}, std::pair{"command", &read.command},
                           std::pair{"bytes", &read.bytes}}) {
    auto value = text_field(call, key);
    if (!value) return value.error();
    *slot = std::move(*value);
  }
  // Static, because read.args keeps its address after this function returns.
  static const base::json::Value EMPTY_ARGS = base::json::Value::object();
  auto args = call.find("args");
  if (args != call.end() && !args->is_object()) return Error{"args is not an object"};
  read.args = args != call.end() ? &*args : &EMPTY_ARGS;
  return read;
}

}  // namespace

void handle_message(std::string_view message, const Dispatcher& dispatch, HostFunctions host,
                    Reply reply) {
  Result<base::json::Value> parsed = base::json::parse(message);
  if (!parsed || !parsed->is_object()) {
    reply(error_reply(std::string(MALFORMED) +
                      (parsed ? std::string("not an object") : parsed.error().message)));
    return;
  }
  Result<Call> call = read_call(*parsed);
  if (!call) {
    reply(error_reply(std::string(MALFORMED) + call.error().message));
    return;
  }
  const base::json::Value& args = *call->args;

  if (call->kind == "host") {
    if (!call->name) {
      reply(error_reply(std::string(MALFORMED) + "host call without a name"));
      return;
    }
    Result<base::json::Value> outcome = call_host_function(*call->name, args, host);
    reply(outcome ? ok_reply(base::json::to_compact(*outcome))
                  : error_reply(outcome.error().message));
    return;
  }
  if (call->kind != "invoke") {
    reply(error_reply(std::string(MALFORMED) + "unknown kind \"" + call->kind + "\""));
    return;
  }
  if (!call->command) {
    reply(error_reply(std::string(MALFORMED) + "invoke without a command"));
    return;
  }
  const std::string& command = *call->command;
  // The payload copies args but lives only until this function returns; a command that answers
  // later must keep its own copy of what it needs.
  Payload payload(args);
  // Bytes win over args when a message carries both.
  if (call->bytes) {
    Result<std::string> decoded =
        base::base64::decode(*call->bytes, base::base64::Padding::Canonical);
    if (!decoded) {
      reply(
          error_reply(std::string(MALFORMED) + "bytes are not Base64: " + decoded.error().message));
      return;
    }
    payload = Payload::raw(std::move(*decoded));
  }
  // From here `reply` is moved from, so every answer must go through `once`.
  auto once = std::make_shared<ReplyOnce>(std::move(reply), "command " + command);
  try {
    // The lambda holds a share of `once`, so a command may keep it and answer after this function
    // returns.
    const bool handled = dispatch(
        command, payload, [once](Result<std::string> outcome) { reply_with(once, outcome); });
    if (!handled) once->send(error_reply("command " + command + " not found"));
  } catch (const std::exception& error) {
    // If the command answered before it threw, that first answer stands and this one is dropped.
    once->send(error_reply("command " + command + " failed: " + error.what()));
  } catch (...) {
    once->send(error_reply("command " + command + " failed"));
  }
}

}  // namespace host::bridge
