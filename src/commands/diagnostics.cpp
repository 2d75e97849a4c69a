/*
 * Collects a report on the connection and writes it as a JSON file below the application's data
 * directory. engine_snapshot copies the connection and engine records, and run_diagnostics works
 * from that copy: it probes the local ports and proxies one after another, then adds the masked
 * configuration, the log's tail and the system proxy summary. Probes turn their failures into
 * text, so a dead port appears in the report and does not stop it. Control characters are written
 * out once the fields are filled and before the report is serialized.
 */
#include "commands/diagnostics.h"

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly in some
// frames (the Windows build's optimised code) and reports a mismatch that is
// not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <array>
#include <chrono>
#include <filesystem>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "base/json.h"
#include "base/log.h"
#include "base/utf8.h"
#include "commands/connection_flow/connection_flow.h"
#include "commands/sidecar_commands.h"
#include "config/app_config.h"
#include "config/storage.h"
#include "core/activity/connection.h"
#include "core/engine/config_gen.h"
#include "core/engine/sidecar.h"
#include "platform/file.h"
#include "platform/http_client.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/windows_tools.h"
#include "proxy/windows.h"
#include "runtime/host_pin.h"
#include "runtime/services.h"
#include "runtime/time.h"

namespace commands::diagnostics {

namespace {

using base::runtime::Executor;
using base::runtime::Task;

constexpr std::chrono::seconds PORT_CHECK_TIMEOUT{2};
// Applies to the connect, the write and the read separately, so one raw exchange can take about
// nine seconds.
constexpr std::chrono::seconds RAW_TIMEOUT{3};
constexpr std::chrono::seconds CONTROLLER_TIMEOUT{3};
constexpr std::chrono::seconds REAL_TEST_TIMEOUT{10};
constexpr std::size_t LOG_TAIL_LINES = 50;
constexpr std::size_t MAX_BODY_BYTES = 64 * 1024;
constexpr const char* TRUNCATED = "... (truncated)";

// Makes an awaited asio operation return its error code as a value beside its result, where the
// plain token would throw it.
auto as_tuple() { return asio::experimental::as_tuple(asio::use_awaitable_t<Executor>()); }

// Runs an asio operation under a time limit: its error code, or timed_out.
template <class Operation>
Task<asio::error_code> bounded(base::runtime::Clock& clock, std::chrono::seconds limit,
                               Operation operation) {
  // The operation's coroutine reaches its captures through the closure. That closure lives in this
  // frame as `operation`, so it must not be destroyed before the wait below is over.
  Task<asio::error_code> running = operation();
  Task<std::optional<asio::error_code>> limited =
      base::runtime::with_timeout(clock, limit, std::move(running));
  // An empty outcome means the limit came first. It is turned into timed_out, so callers have a
  // single kind of failure to handle.
  std::optional<asio::error_code> outcome = co_await std::move(limited);
  co_return outcome ? *outcome : asio::error_code(asio::error::timed_out);
}

Task<asio::error_code> connect_local(const base::Services& services, asio::ip::tcp::socket& socket,
                                     std::uint16_t port, std::chrono::seconds limit) {
  const asio::ip::tcp::endpoint target(asio::ip::address_v4::loopback(), port);
  Task<asio::error_code> connecting =
      bounded(services.clock(), limit, [&socket, target]() -> Task<asio::error_code> {
        // The socket is the caller's and is held by reference. This works because the caller
        // awaits the connect before its own frame ends.
        auto [error] = co_await socket.async_connect(target, as_tuple());
        co_return error;
      });
  co_return co_await std::move(connecting);
}

Task<PortCheckResult> check_port(const base::Services& services, std::uint16_t port,
                                 std::string description) {
  Executor executor = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(executor);
  const auto start = services.clock().now();
  Task<asio::error_code> connecting = connect_local(services, socket, port, PORT_CHECK_TIMEOUT);
  const asio::error_code error = co_await std::move(connecting);
  const auto elapsed = services.clock().now() - start;
  // The port counts as open when the connect gave no error; a refusal and a timeout both make it
  // closed.
  PortCheckResult result{port, std::move(description), !error, std::nullopt};
  if (!error) {
    // Set only for an open port, so a failed check shows no time. The cast drops fractions: 1.9 ms
    // is reported as 1, and a connect faster than a millisecond as 0.
    result.response_time_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  }
  asio::error_code ignored;
  // This overload reports through the error code and does not throw. The result is already
  // settled, so the code is ignored.
  socket.close(ignored);
  co_return result;
}

// Connects, writes `request` and reads once, up to `limit` bytes, each step
// bounded by three seconds. The outcome: an error text naming the step
// through `texts`, or the bytes read.
struct RawTexts {
  std::string connect;  // "{}" is the port, then the error
  // This text and the next are prefixes: the error's message is appended to them, not formatted
  // in.
  std::string write;
  std::string read;
};

Task<Result<std::string>> raw_exchange(const base::Services& services, std::uint16_t port,
                                       std::string request, std::size_t limit, RawTexts texts) {
  Executor executor = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(executor);
  Task<asio::error_code> connecting = connect_local(services, socket, port, RAW_TIMEOUT);
  if (asio::error_code error = co_await std::move(connecting); error) {
    // The format string is known only at run time, so the compiler cannot check it. A placeholder
    // beyond the two arguments would make fmt throw.
    co_return Error{fmt::format(fmt::runtime(texts.connect), port, error.message())};
  }
  // request is a by-value parameter of this coroutine, so the bytes stay valid until the write has
  // ended.
  Task<asio::error_code> writing =
      bounded(services.clock(), RAW_TIMEOUT, [&socket, &request]() -> Task<asio::error_code> {
        auto [error, written] =
            co_await asio::async_write(socket, asio::buffer(request), as_tuple());
        (void)written;
        co_return error;
      });
  if (asio::error_code error = co_await std::move(writing); error) {
    co_return Error{texts.write + error.message()};
  }
  std::string buffer(limit, '\0');
  std::size_t got = 0;
  Task<asio::error_code> reading =
      bounded(services.clock(), RAW_TIMEOUT, [&socket, &buffer, &got]() -> Task<asio::error_code> {
        // A single read returns whatever has arrived, which may be less than the peer sends in
        // total. Callers must therefore cope with a short reply.
        auto [error, size] = co_await socket.async_read_some(asio::buffer(buffer), as_tuple());
        got = size;
        // A peer that closes without sending is no error here. The caller gets an empty string and
        // words that case itself.
        co_return error == asio::error::eof ? asio::error_code() : error;
      });
  if (asio::error_code error = co_await std::move(reading); error) {
    co_return Error{texts.read + error.message()};
  }
  // Cuts off the unused zero bytes: with a limit of 256 and 39 bytes read, 39 remain.
  buffer.resize(got);
  co_return buffer;
}

Task<std::string> test_socks_proxy(const base::Services& services, std::uint16_t port) {
  // The length 3 is given because the greeting ends in a zero byte, at which a plain C string
  // would stop. It offers SOCKS version 5 with one method, 0 (no authentication). The server
  // answers with two bytes, hence the limit of 2.
  Task<Result<std::string>> exchanging = raw_exchange(
      services, port, std::string("\x05\x01\x00", 3), 2,
      {"Cannot connect to SOCKS5 port {}: {}", "SOCKS5 write failed: ", "SOCKS5 read failed: "});
  Result<std::string> reply = co_await std::move(exchanging);
  if (!reply) co_return reply.error().message;
  if (reply->size() < 2) {
    std::string listed = "[";
    for (std::size_t i = 0; i < reply->size(); ++i) {
      if (i > 0) listed += ", ";
      listed += std::to_string(static_cast<unsigned char>((*reply)[i]));
    }
    // The closing bracket is in the format string. A lone byte 5 gives "SOCKS5 partial response (1
    // bytes): [5]", and no bytes give "[]".
    co_return fmt::format("SOCKS5 partial response ({} bytes): {}]", reply->size(), listed);
  }
  const auto first = static_cast<unsigned char>((*reply)[0]);
  const auto second = static_cast<unsigned char>((*reply)[1]);
  if (first == 5)
    co_return fmt::format("SOCKS5 handshake OK (server chose auth method: {})", second);
  // Shown in hex, which helps to recognise another protocol: a reply that starts with "HT" reads
  // "48 54".
  co_return fmt::format("Unexpected SOCKS response: {:02x} {:02x}", first, second);
}

Task<std::string> test_http_proxy(const base::Services& services, std::uint16_t port,
                                  std::string echo_host) {
  // The setting may carry a port of its own; port 80 otherwise.
  const bool has_port = echo_host.find(':') != std::string::npos && !echo_host.ends_with("]");
  // "example.com" becomes "example.com:80" and "example.com:8080" stays as it is. "[::1]" ends in
  // a bracket, so its colons are not taken for a port and it becomes "[::1]:80".
  const std::string authority = has_port ? echo_host : echo_host + ":80";
  const std::string request = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n\r\n", authority);
  // Only the start of the proxy's answer to CONNECT is read, up to 256 bytes; nothing is sent
  // through the tunnel afterwards.
  Task<Result<std::string>> exchanging =
      raw_exchange(services, port, request, 256,
                   {"Cannot connect to HTTP proxy port {}: {}",
                    "HTTP proxy write failed: ", "HTTP proxy read failed: "});
  Result<std::string> reply = co_await std::move(exchanging);
  if (!reply) co_return reply.error().message;
  if (reply->empty()) co_return std::string("HTTP proxy: no response (0 bytes)");
  // Converted to valid UTF-8 before the cut, because truncate_str finds character borders by their
  // UTF-8 bytes.
  co_return "HTTP proxy response: " + truncate_str(base::utf8::to_lossy(*reply), 200);
}

// What one request left behind, including a partial one. `sent` is the outcome of the transfer,
// and head_seen tells a failure before the response head from one while the body was read. A
// client that could not be built is reported outside this struct, by the Result around it.
struct Fetched {
  Result<void> sent;
  bool head_seen = false;
  int status = 0;
  std::string body;
};

// One GET with the blocking client on the runtime's pool for blocking work.
Task<Result<Fetched>> fetch(const base::Services& services, platform::HttpRequest request) {
  // Set here for every request that goes through fetch, so the callers need not think of it.
  request.local_address = services.network_policy().local_address;
  // The request is copied into the job, but services is only referenced. It must stay alive until
  // the job has finished, which fetch awaits.
  auto job = [&services, request]() -> Result<Fetched> {
    Result<std::unique_ptr<platform::HttpClient>> client = services.make_http_client();
    if (!client) return client.error();
    Fetched fetched;
    fetched.sent = (*client)->send(
        request,
        [&fetched](const platform::HttpResponseHead& head) -> Result<platform::BodyAction> {
          fetched.head_seen = true;
          fetched.status = head.status_code;
          return platform::BodyAction::Read;
        },
        [&fetched](std::string_view chunk) -> Result<void> {
          // Only the first few hundred bytes are shown.
          if (fetched.body.size() < MAX_BODY_BYTES) fetched.body.append(chunk);
          return {};
        });
    return fetched;
  };
  Task<Result<Fetched>> running = services.runtime().run_blocking(std::move(job));
  co_return co_await std::move(running);
}

struct RealTexts {
  std::string build;   // "... client build error: "
  std::string failed;  // "... real test failed: "
  std::string via;     // " via SOCKS5", " via HTTP proxy"
};

Task<std::string> real_test(const base::Services& services, std::string proxy_url,
                            std::string echo_host, RealTexts texts) {
  platform::HttpRequest request;
  request.url = fmt::format("http://{}/ip", echo_host);
  request.timeout = REAL_TEST_TIMEOUT;
  // Names the proxy under test outright, so the request does not depend on the system's proxy
  // setting.
  request.proxy_mode = platform::ProxyMode::Explicit;
  request.proxy_url = std::move(proxy_url);
  // Only the SOCKS test needs the address beforehand. For a plain http URL an HTTP proxy receives
  // the host name in the request and resolves it itself.
  if (request.proxy_url.starts_with("socks5://")) {
    // The name is resolved here (socks5, not socks5h), by the one resolver.
    Result<platform::HostPin> pin = base::pin_url_host(
        services, request.url, std::chrono::steady_clock::now() + REAL_TEST_TIMEOUT);
    // A name that cannot be resolved ends the test here, before the proxy is contacted.
    if (!pin) co_return texts.failed + pin.error().message;
    request.pins.push_back(std::move(*pin));
  }
  Task<Result<Fetched>> fetching = fetch(services, std::move(request));
  Result<Fetched> fetched = co_await std::move(fetching);
  // The three checks go from the earliest failure to the latest: no client, no response head, a
  // broken body. Only the last of them has a status to show.
  if (!fetched) co_return texts.build + fetched.error().message;
  if (!fetched->head_seen) co_return texts.failed + fetched->sent.error().message;
  if (!fetched->sent) {
    co_return fmt::format("HTTP {}{} — body read error: {}",
                          platform::status_with_phrase(fetched->status), texts.via,
                          fetched->sent.error().message);
  }
  co_return fmt::format("HTTP {}{} — {}", platform::status_with_phrase(fetched->status), texts.via,
                        truncate_str(base::utf8::to_lossy(fetched->body), 300));
}

Task<std::string> clash_api_response(const base::Services& services, std::uint16_t port,
                                     std::string secret) {
  platform::HttpRequest request;
  request.url = fmt::format("http://127.0.0.1:{}/configs", port);
  request.timeout = CONTROLLER_TIMEOUT;
  // The controller is on this machine, so the request goes to it directly. Through a proxy, the
  // answer would also depend on that proxy.
  request.proxy_mode = platform::ProxyMode::None;
  // Without a secret no Authorization header is sent at all, rather than an empty bearer token.
  if (!secret.empty()) request.headers.push_back({"Authorization", "Bearer " + secret});
  Task<Result<Fetched>> fetching = fetch(services, std::move(request));
  Result<Fetched> fetched = co_await std::move(fetching);
  if (!fetched) co_return "HTTP client error: " + fetched.error().message;
  if (!fetched->head_seen) co_return "Connection failed: " + fetched->sent.error().message;
  if (!fetched->sent) {
    co_return fmt::format("HTTP {} — body read error: {}",
                          platform::status_with_phrase(fetched->status),
                          fetched->sent.error().message);
  }
  co_return fmt::format("HTTP {} — {}", platform::status_with_phrase(fetched->status),
                        truncate_str(base::utf8::to_lossy(fetched->body), 500));
}

bool check_process_alive(const base::Services& services, std::uint32_t pid) {
  platform::ToolRunner& tools = services.tool_runner();
  // Where the Windows tools are not available, the platform layer is asked directly.
  if (!tools.has_windows_tools()) return platform::process_exists(pid);
  Result<platform::ToolOutput> output = tools.run(platform::windows_tools::find_process(pid));
  // A tool that could not be run counts as "not alive". One that ran is no proof by itself: its
  // output has to contain the pid.
  if (!output) return false;
  return output->stdout_text.find(std::to_string(pid)) != std::string::npos;
}

// Transport paths often carry a per-user token ("/priv-..."), and so do their
// queries: every "path" of a "transport" object at any depth keeps only its
// shape ("/***", "/***?***").
void mask_transport_paths(base::json::Value& value) {
  if (value.is_object()) {
    for (auto& [key, member] : value.items()) {
      // A "transport" without a string path does not match and is searched like any other member.
      if (key == "transport" && member.is_object() && member.contains("path") &&
          member["path"].is_string()) {
        const std::string path = member["path"].get<std::string>();
        if (path.empty()) continue;
        std::string shape = path.starts_with("/") ? "/***" : "***";
        if (path.find('?') != std::string::npos) shape += "?***";
        // Changes the document in place. Only a value is replaced and no key is added or removed,
        // so the loop over the members stays valid.
        member["path"] = std::move(shape);
      } else {
        mask_transport_paths(member);
      }
    }
  } else if (value.is_array()) {
    for (base::json::Value& element : value) mask_transport_paths(element);
  }
}

// The engine configuration as the report shows it: every credential, the
// controller secret and the transport paths masked. A file that is not JSON
// cannot be masked and is left out.
std::optional<std::string> redacted_config(const std::filesystem::path& file) {
  Result<std::string> text = platform::read_file(file);
  // An unreadable file and one that does not parse both give nullopt, and the report then carries
  // no configuration.
  if (!text) return std::nullopt;
  Result<base::json::Value> document = base::json::parse(*text);
  if (!document) return std::nullopt;
  base::json::Value shown = core::config_gen::redact_singbox_config(*document);
  // Works on the redacted value in memory; the engine's file on disk is only read.
  mask_transport_paths(shown);
  return base::json::to_pretty(shown);
}

std::string get_system_proxy_info(const base::Services& services) {
  Result<std::optional<proxy::OriginalProxySettings>> current =
      proxy::windows::get_current_proxy(services.proxy_settings());
  // Two levels have to be told apart: the outer Result fails when the settings could not be read,
  // and the inner optional is empty when no proxy is set. Only after both checks may the value be
  // reached with two dereferences.
  if (!current) return "Error reading proxy: " + current.error().message + "\n";
  if (!*current) return "No system proxy configured\n";
  const proxy::OriginalProxySettings& settings = **current;
  // The values come from the registry, which any program may have written.
  const auto shown = [](std::string_view value) { return base::log::escape_controls(value); };
  std::string text = "Proxy mode: " + shown(settings.mode) + "\n";
  if (settings.http_host) {
    text += fmt::format("HTTP proxy: {}:{}\n", shown(*settings.http_host),
                        shown(settings.http_port.value_or("?")));
  }
  if (settings.socks_host) {
    text += fmt::format("SOCKS proxy: {}:{}\n", shown(*settings.socks_host),
                        shown(settings.socks_port.value_or("?")));
  }
  return text;
}

// The report's one-line texts as the file shows them: a server's fields, the
// connection state, the probes' replies and the engine's log lines come from
// outside and have their control characters and line separators written out
// (base::log::escape_controls), so that each stays one line however the
// report is read. The configuration and the system proxy summary are the
// program's own lines (the summary's values are written out where they are
// put in).
void write_out_controls(DiagnosticsReport& report) {
  // Rewrites each text where it stands in the report. A field assigned after this function has run
  // would keep its raw characters.
  const auto write_out = [](std::string& text) { text = base::log::escape_controls(text); };
  write_out(report.connection_state);
  if (report.active_server) {
    ActiveServerInfo& server = *report.active_server;
    for (std::string* text : {&server.name, &server.address, &server.protocol}) write_out(*text);
    for (std::optional<std::string>* text : {&server.transport_type, &server.flow}) {
      // Optional fields that are empty stay empty, so the report does not turn a missing value
      // into an empty text.
      if (*text) write_out(**text);
    }
  }
  write_out(report.sidecar_status.status);
  if (report.clash_api_response) write_out(*report.clash_api_response);
  for (std::string* text : {&report.socks_proxy_test, &report.http_proxy_test,
                            &report.socks_real_test, &report.http_real_test}) {
    write_out(*text);
  }
  for (std::string& line : report.singbox_output) write_out(line);
  for (std::string& error : report.errors) write_out(error);
}

// "%Y%m%d_%H%M%S" of the current UTC time.
std::string file_time(platform::UtcTime now) {
  const std::string stamp = base::file_stamp_utc(now);  // 20250301T081502Z
  // Takes the eight date digits, skips the "T" at index 8 and takes six time digits:
  // 20250301T081502Z becomes 20250301_081502.
  return stamp.substr(0, 8) + "_" + stamp.substr(9, 6);
}

}  // namespace

EngineSnapshot engine_snapshot(const base::AppHandle& app) {
  // A record that is not registered is skipped, and its fields keep their defaults.
  EngineSnapshot snapshot;
  if (auto wrapper = app.state<connection_flow::ConnectionStateWrapper>()) {
    const core::connection::ConnectionState state = (*wrapper)->manager.get_state();
    // Only the error state brings its message along. The other states give their bare word, which
    // run_diagnostics compares with "Connected" to choose the ports.
    snapshot.connection_state = state.is(core::connection::ConnectionState::Kind::Error)
                                    ? "Error: " + state.message()
                                    : std::string(state.word());
    if (std::optional<::server::Server> active = (*wrapper)->manager.get_active_server()) {
      snapshot.active_server =
          ActiveServerInfo{active->name, active->address,        active->port, active->protocol,
                           active->tls,  active->transport_type, active->flow};
    }
  }
  if (auto engine = app.state<sidecar_commands::SidecarState>()) {
    snapshot.sidecar_status = core::sidecar::SidecarManager::status(**engine).text();
    snapshot.pid = core::sidecar::SidecarManager::pid(**engine);
    snapshot.socks_port = (*engine)->ACTIVE_SOCKS_PORT;
    snapshot.http_port = (*engine)->ACTIVE_HTTP_PORT;
    snapshot.clash_api_port = (*engine)->CLASH_API_PORT;
    // Needed for the controller probe; run_diagnostics uses it for that request and does not copy
    // it into the report.
    snapshot.clash_api_secret = (*engine)->CLASH_API_SECRET.get();
  }
  return snapshot;
}

std::string truncate_str(const std::string& text, std::size_t n) {
  // n counts bytes, not characters, and the marker is added on top: a cut text can be up to 15
  // bytes longer than n.
  if (text.size() <= n) return text;
  // text[cut] is the first byte left out. For "aéb" (61 C3 A9 62) and n = 2 that is A9, a
  // continuation byte, so cut drops to 1, where C3 starts the character, and "a" remains before
  // the marker.
  std::size_t cut = n;
  // Back off continuation bytes so that a character is never split.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + TRUNCATED;
}

std::vector<std::string> collect_singbox_logs(const std::filesystem::path& data_dir) {
  const std::filesystem::path file = data_dir / "sing-box.log";
  std::error_code error;
  // Tells a missing log from an unreadable one. The overload with an error code does not throw,
  // and a failed lookup is reported as a missing file.
  if (!std::filesystem::exists(file, error)) return {"No sing-box.log file found"};
  Result<std::string> text = platform::read_file(file);
  if (!text) return {"Cannot read sing-box.log: " + text.error().message};
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Invalid bytes are replaced, so the lines are valid UTF-8 by the time they reach the JSON
  // report.
  const std::string body = base::utf8::to_lossy(*text);
  while (start < body.size()) {
    std::size_t end = body.find('\n', start);
    if (end == std::string::npos) end = body.size();
    std::string line = body.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    // Steps over the newline. "a\nb\n" gives two lines, with no empty one for the final newline,
    // while an empty line in the middle is kept.
    start = end + 1;
  }
  if (lines.size() > LOG_TAIL_LINES) {
    // Drops lines from the front: of 60 lines the first 10 go and the newest 50 stay in order.
    lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(LOG_TAIL_LINES));
  }
  return lines;
}

base::runtime::Task<Result<std::string>> run_diagnostics(base::AppHandle app,
                                                         EngineSnapshot snapshot) {
  // The reference is used across every co_await below; app is a by-value parameter, so the handle
  // stays in this frame meanwhile.
  const base::Services& services = app.services();
  DiagnosticsReport report;
  report.timestamp = base::format_rfc3339_utc(services.clock().utc_now());
  report.platform = "windows x86_64";
  report.connection_state = snapshot.connection_state;
  report.active_server = snapshot.active_server;
  // Without a pid the && stops early, so no process is looked up and the engine counts as not
  // alive.
  report.sidecar_status = {snapshot.sidecar_status, snapshot.pid,
                           snapshot.pid && check_process_alive(services, *snapshot.pid)};

  Result<config::app_config::AppConfig> config = config::app_config::get_config(app);
  // Unreadable settings are replaced by the defaults, so a report can still be made when the
  // settings themselves are the trouble.
  const config::app_config::AppConfig settings = config ? *config : config::app_config::AppConfig{};
  // While connected the engine listens where the allocation put it, which may
  // differ from the configured port.
  const bool connected = snapshot.connection_state == "Connected";
  const std::uint16_t socks_port = connected ? snapshot.socks_port : settings.proxy_port;
  // When not connected, the HTTP port is taken as the one after the configured port: 1080 gives
  // 1081. The sum is an int, hence the cast.
  const std::uint16_t http_port =
      connected ? snapshot.http_port : static_cast<std::uint16_t>(settings.proxy_port + 1);
  // Taken from the snapshot whether connected or not; the settings are not consulted for it.
  const std::uint16_t controller_port = snapshot.clash_api_port;

  for (auto [port, description] :
       {std::pair{socks_port, "SOCKS5 proxy"}, std::pair{http_port, "HTTP proxy"},
        std::pair{controller_port, "sing-box clash-api"}}) {
    // Each check is awaited before the next begins. The entries thus keep the order SOCKS, HTTP,
    // controller, and three silent ports cost about six seconds.
    Task<PortCheckResult> checking = check_port(services, port, description);
    report.port_checks.push_back(co_await std::move(checking));
  }
  // This and the probes below run even when the port check failed, so each puts its own error text
  // into the report.
  Task<std::string> controller =
      clash_api_response(services, controller_port, snapshot.clash_api_secret);
  report.clash_api_response = co_await std::move(controller);
  Task<std::string> socks = test_socks_proxy(services, socks_port);
  report.socks_proxy_test = co_await std::move(socks);
  Task<std::string> http = test_http_proxy(services, http_port, settings.ip_echo_host);
  report.http_proxy_test = co_await std::move(http);
  // The raw probes above only look at the proxy's first answer; these two tests send a whole
  // request through it to the echo host.
  Task<std::string> socks_real =
      real_test(services, fmt::format("socks5://127.0.0.1:{}", socks_port), settings.ip_echo_host,
                {"SOCKS5 client build error: ", "SOCKS5 real test failed: ", " via SOCKS5"});
  report.socks_real_test = co_await std::move(socks_real);
  Task<std::string> http_real = real_test(
      services, fmt::format("http://127.0.0.1:{}", http_port), settings.ip_echo_host,
      {"HTTP proxy client build error: ", "HTTP proxy real test failed: ", " via HTTP proxy"});
  report.http_real_test = co_await std::move(http_real);

  Result<std::filesystem::path> data_dir = app.app_data_dir();
  if (!data_dir) {
    report.errors.push_back("Cannot resolve app data dir");
  } else {
    report.singbox_config = redacted_config(*data_dir / "sing-box-config.json");
    report.singbox_output = collect_singbox_logs(*data_dir);
  }
  report.system_proxy = get_system_proxy_info(services);
  // Has to come after the last field is filled and before the report is serialized.
  write_out_controls(report);

  Result<std::string> text = base::json::to_valid_pretty_text(report);
  if (!text) co_return Error{"Failed to serialize report: " + text.error().message};
  if (!data_dir) co_return Error{"Cannot resolve app data dir: " + data_dir.error().message};
  const std::filesystem::path folder = *data_dir / "diagnostics";
  std::error_code error;
  // A folder that already exists is no error here, so later reports go into the same one.
  std::filesystem::create_directories(folder, error);
  if (error) co_return Error{"Failed to create diagnostics dir: " + error.message()};
  // The clock is read again, so the time in the file name can be later than the report's timestamp
  // by as long as the probes took.
  const std::filesystem::path file =
      folder / base::utf8::to_path(
                   fmt::format("diagnostics_{}.json", file_time(services.clock().utc_now())));
  // Written as the stores are: a full disk leaves no empty or partial report.
  if (Result<void> written = config::storage::write_document(file, *text, "diagnostics report");
      !written) {
    co_return Error{"Failed to write diagnostics file: " + written.error().message};
  }
  // On success the caller gets the path of the written file, not the report's text.
  co_return base::utf8::path_text(file);
}

}  // namespace commands::diagnostics
