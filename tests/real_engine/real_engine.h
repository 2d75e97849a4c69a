#pragma once

// Support for the tests that run the real sing-box and the real tun2proxy:
// a network of the test's own, the keys and certificate the engine's TLS
// servers use, a second engine serving every protocol's inbound, share links
// for those inbounds and plain HTTP fetches through a proxy. Linux only; for
// tests only.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "platform/process.h"
#include "runtime/services.h"

namespace real_engine {

// The real programs this tree was configured with (absolute paths; the
// tunnel helper's is empty when none was given).
std::filesystem::path singbox_path();
std::filesystem::path tun2proxy_path();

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

// The real engine as the shipped one: its folder and its digest, computed
// once.
base::ShippedFiles shipped_files();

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
// trojan inbound's TLS), trojan over TLS, tuic and hysteria2 with salamander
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
