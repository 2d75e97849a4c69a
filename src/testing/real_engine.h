#pragma once

// The real sing-box and tunnel helper of a tree configured with
// TESSAL_REAL_SINGBOX (and TESSAL_REAL_TUN2PROXY): their paths, their digests
// as the build computed them, and the engine's `check` run. Then, Linux only
// (namespace real_engine), what the tests that run them through the flows
// need: a network of the test's own, the keys and certificate the engine's
// TLS servers use, a second engine serving every protocol's inbound, share
// links for those inbounds and plain HTTP fetches through a proxy. For the
// tests labelled real_engine only.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "platform/process.h"
#include "runtime/services.h"

namespace testing_support {

// 64 lower-case hexadecimal digits; the tunnel helper's is empty when the tree
// has none.
extern const std::string_view REAL_SINGBOX_SHA256;
extern const std::string_view REAL_TUN2PROXY_SHA256;

std::filesystem::path real_singbox();
// Empty when the tree has no real tunnel helper.
std::filesystem::path real_tun2proxy();

// Test services' shipped files for the real engine: its folder as the
// executable's directory and its digest, as the program is given the shipped
// one's.
base::ShippedFiles real_engine_shipped_files();

struct CheckOutcome {
  int exit_code = -1;
  // Standard output and error together, without colours.
  std::string output;
};

// Why the real engine cannot be run apart from every network here, or empty
// when it can (Linux: in a network namespace of its own, holding only a
// loopback device; the engine then reaches nothing whatever its document
// names; or the whole test runs in such a namespace, which the caller tells
// with TESSAL_REAL_ENGINE_ISOLATED=1 in the environment). A test that hands the
// engine a document naming outside addresses skips with this reason.
std::string isolation_unavailable();

// Why the engine's `run` cannot be tried here, or empty: the isolation's
// reason (under wine the caller isolates the whole run, wine's server with it).
std::string start_unavailable();

// Runs `sing-box check -c <file>` on `document` (written into `dir` under
// `name`), isolated as above. Errors: the engine could not be started or
// did not end within a minute.
Result<CheckOutcome> real_check(const base::json::Value& document, const std::filesystem::path& dir,
                                const std::string& name);

struct StartOutcome {
  bool started = false;
  // Standard error up to the start or the exit, without colours.
  std::string output;
};

// How many engines may be started at once: each start in a namespace of its
// own binds its document's ports apart from the others'; when the caller
// isolated the whole test, every start binds them in one namespace, and two
// documents naming the same inbound port would refuse each other.
std::size_t concurrent_starts();

// Runs `sing-box run` on `document` with its log level set to "info",
// isolated as above with the namespace's loopback device up, until its
// "sing-box started" line (then stops it) or its exit. Errors: the engine
// could not be started, or gave neither within half a minute.
Result<StartOutcome> real_start(base::json::Value document, const std::filesystem::path& dir,
                                const std::string& name);

}  // namespace testing_support

namespace real_engine {

// Moves this process into a network namespace of its own with only a
// loopback device (brought up), so that nothing the real engine tries (its
// built-in DNS servers included) can leave the machine, and into a mount
// namespace of its own (private propagation), so that what the tunnel
// helper mounts stays in it. Call it before any
// thread is started: threads and children started later inherit the
// namespace. Needs root.
Result<void> enter_private_network();
// Whether enter_private_network succeeded in this process, and why not.
bool in_private_network();
std::string private_network_failure();

// What the engine's TLS servers and the clients need: a self-signed
// certificate for SERVER_NAME (which the client engine trusts through
// SSL_CERT_FILE), a REALITY key pair and short id, and a user id.
inline constexpr const char* SERVER_NAME = "tessal.test";
struct Keys {
  std::filesystem::path certificate;
  std::filesystem::path key;
  std::string reality_private_key;
  std::string reality_public_key;
  std::string short_id;
  std::string uuid;
};
// Made with the engine's own "generate" commands in `dir`.
Result<Keys> make_keys(const std::filesystem::path& dir);

// The six protocols the tests carry traffic over, in this order.
inline constexpr const char* PROTOCOLS[] = {"ss", "vmess", "vless", "trojan", "tuic", "hysteria2"};
inline constexpr std::size_t PROTOCOL_COUNT = std::size(PROTOCOLS);

// The inbounds of the far engine: ss (aes-128-gcm), vmess over WebSocket and
// TLS, vless with REALITY and the vision flow (its handshake borrowed from the
// trojan inbound's TLS), trojan over TLS, tuic taking only the application
// protocol "h3" (its link says alpn=h3) and hysteria2 with salamander
// obfuscation, listening on `listen` at ports[i] for PROTOCOLS[i]; everything
// they carry goes out directly. With `stand_in_address`, connections to that
// address go to 127.0.0.1 instead (same port): a target that seems to lie
// beyond the far end.
std::string server_document(const Keys& keys, const std::string& listen,
                            const std::vector<std::uint16_t>& ports,
                            const std::string& stand_in_address = "");

// The share link a user would paste for PROTOCOLS[index] of that document,
// named "<protocol>-link" (`name` instead when given; letters, digits and
// "-" only).
std::string share_link(const Keys& keys, std::size_t index, const std::string& address,
                       std::uint16_t port, const std::string& name = "");

// A program run for a test with its standard error collected line by line;
// killed when this goes away.
class RunningProgram {
 public:
  RunningProgram(platform::LaunchSpec spec);
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  bool started() const { return child_ != nullptr; }
  const std::string& launch_error() const { return launch_error_; }
  platform::ChildProcess* child() { return child_.get(); }
  std::vector<std::string> lines() const;
  // How many lines so far contain `text`.
  std::size_t count(const std::string& text) const;
  void kill();

 private:
  std::unique_ptr<platform::ChildProcess> child_;
  std::string launch_error_;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The real engine running `document` (written to `dir`/name). Waits until it
// logs "sing-box started"; fails the test when it does not within 20 s.
std::unique_ptr<RunningProgram> run_engine(const std::filesystem::path& dir,
                                           const std::string& name, const std::string& document,
                                           std::vector<std::string> prefix = {});

// One GET of `url` through `proxy_url` ("socks5h://..." or "http://..."),
// giving the body of a 200 answer; anything else is an error with the status.
Result<std::string> fetch_through(const std::string& proxy_url, const std::string& url);
// The same without a proxy.
Result<std::string> fetch_direct(const std::string& url);

// The iproute2 command.
inline constexpr const char* IP_COMMAND = "/usr/sbin/ip";

// Runs `body` on a thread of its own that first joins the named network
// namespace (empty: runs it there without joining any), so that the sockets
// it makes, and the threads it starts, belong to that namespace.
Result<void> in_namespace(const std::string& netns, const std::function<void()>& body);

// The processes whose executable is `program`.
std::vector<std::uint32_t> processes_of(const std::filesystem::path& program);

// Runs a command to its end, giving its standard output; a non-zero exit is
// an error with its output.
Result<std::string> run_command(std::vector<std::string> command);

}  // namespace real_engine
