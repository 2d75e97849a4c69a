/*
 * Starts a real proxy engine as a child process for tests on Linux and sends requests through it.
 * enter_private_network gives the caller network and mount namespaces of its own, and make_keys
 * has the engine generate the secrets. From those keys server_document builds the server side and
 * share_link the client side of six protocols, so ports, passwords and paths written in both must
 * agree. run_engine stores the document and starts a RunningProgram, whose thread gathers stderr
 * lines under a mutex while the caller polls them. The remaining functions fetch URLs, join a
 * named namespace, find processes and run one-shot commands.
 */
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/base64.h"
#include "base/json.h"
#include "base/utf8.h"
#include "platform/http_client.h"
#include "platform/sha256.h"
#include "testing/eventually.h"
#include "testing/files.h"
#include "testing/real_engine.h"
#include "testing/standin.h"

namespace real_engine {
namespace {

namespace fs = std::filesystem;
using base::json::Value;

// The outcome of enter_private_network, one per process. While done is false, failure holds a text
// that explains why, even before the first attempt.
struct Isolation {
  bool done = false;
  std::string failure = "the network namespace was never entered";
};
Isolation& isolation() {
  static Isolation state;
  return state;
}

std::string system_error(const char* what) {
  return fmt::format("{}: {}", what, std::strerror(errno));
}

// The value after "<label>: " in the output of a generate command.
std::string labelled(const std::string& output, const std::string& label) {
  // For the output "PrivateKey: abc\n" and the label "PrivateKey", at is 0 and begin is 10 + 2 =
  // 12, which yields "abc". A missing label gives an empty string, and make_keys turns that into
  // an error.
  const std::size_t at = output.find(label + ": ");
  if (at == std::string::npos) return {};
  const std::size_t begin = at + label.size() + 2;
  const std::size_t end = output.find_first_of("\r\n", begin);
  return output.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

Value tls_server(const Keys& keys) {
  return {{"enabled", true},
          {"server_name", SERVER_NAME},
          {"certificate_path", base::utf8::path_text(keys.certificate)},
          {"key_path", base::utf8::path_text(keys.key)}};
}

// Collects the body chunk by chunk and hands it back for status 200. With another status the body
// goes into the error text, so a failing test shows what the server or proxy answered.
Result<std::string> fetch(const platform::HttpRequest& request) {
  auto client = platform::make_http_client();
  if (!client) return client.error();
  int status = 0;
  std::string body;
  auto sent = (*client)->send(
      request,
      [&](const platform::HttpResponseHead& head) -> Result<platform::BodyAction> {
        status = head.status_code;
        return platform::BodyAction::Read;
      },
      [&](std::string_view chunk) -> Result<void> {
        body.append(chunk);
        return {};
      });
  if (!sent) return sent.error();
  if (status != 200) return Error{fmt::format("status {}: {}", status, body)};
  return body;
}

}  // namespace

// unshare moves the calling thread; threads and child processes it starts later inherit the new
// namespaces, but threads already running stay in the old ones. Call it before starting anything
// that must be isolated. After a success, further calls return at once.
Result<void> enter_private_network() {
  Isolation& state = isolation();
  if (state.done) return {};
  // The mounts too: the tunnel helper's set-up lays a resolv.conf of its own
  // over /etc/resolv.conf, which a killed helper leaves behind.
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    state.failure = system_error("unshare(CLONE_NEWNET | CLONE_NEWNS)");
    return Error{state.failure};
  }
  // The new mount namespace begins as a copy whose shared mounts still propagate to the original
  // one. Making the whole tree private, with MS_REC for the mounts below "/", keeps later mounts
  // from showing up on the host.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    state.failure = system_error("making the mounts private");
    return Error{state.failure};
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    state.failure = system_error("socket");
    return Error{state.failure};
  }
  ifreq request{};
  // The request was zero-initialized, so copying at most IFNAMSIZ - 1 characters leaves the name
  // terminated.
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (up) {
    // The current flags are read first and added to, because SIOCSIFFLAGS sets the whole flag
    // word.
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    up = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  // The text is made before close, which may overwrite errno.
  if (!up) state.failure = system_error("bringing up lo");
  ::close(fd);
  if (!up) return Error{state.failure};
  state.done = true;
  state.failure.clear();
  return {};
}

bool in_private_network() { return isolation().done; }
std::string private_network_failure() { return isolation().failure; }

// Runs the engine four times, writes the TLS pair into dir and returns the other values in memory.
// The first command that fails ends it, though files written by then stay in dir.
Result<Keys> make_keys(const fs::path& dir) {
  const std::string engine = base::utf8::path_text(testing_support::real_singbox());
  auto pair = run_command({engine, "generate", "tls-keypair", SERVER_NAME});
  if (!pair) return pair.error();
  // The output holds both PEM parts. It is cut at the certificate's marker: what comes before goes
  // to server.key, the marker and the rest to server.crt.
  const std::size_t certificate_at = pair->find("-----BEGIN CERTIFICATE-----");
  if (certificate_at == std::string::npos) return Error{"no certificate in: " + *pair};
  Keys keys;
  keys.key = dir / "server.key";
  keys.certificate = dir / "server.crt";
  testing_support::write_file(keys.key, pair->substr(0, certificate_at));
  testing_support::write_file(keys.certificate, pair->substr(certificate_at));

  auto reality = run_command({engine, "generate", "reality-keypair"});
  if (!reality) return reality.error();
  keys.reality_private_key = labelled(*reality, "PrivateKey");
  keys.reality_public_key = labelled(*reality, "PublicKey");
  auto short_id = run_command({engine, "generate", "rand", "8", "--hex"});
  if (!short_id) return short_id.error();
  keys.short_id = short_id->substr(0, short_id->find_first_of("\r\n"));
  auto uuid = run_command({engine, "generate", "uuid"});
  if (!uuid) return uuid.error();
  keys.uuid = uuid->substr(0, uuid->find_first_of("\r\n"));
  // Eight random bytes in hex make 16 characters, and a UUID is 32 hex digits plus 4 hyphens, 36
  // in all. Checking here reports changed command output at its source instead of as a failed
  // handshake later.
  if (keys.reality_private_key.empty() || keys.reality_public_key.empty() ||
      keys.short_id.size() != 16 || keys.uuid.size() != 36) {
    return Error{"unexpected output of the generate commands: " + *reality + *short_id + *uuid};
  }
  return keys;
}

// Inbound i takes its tag from PROTOCOLS[i] and its port from ports[i], so ports needs at least
// six entries; at() throws when there are fewer. An empty stand_in_address leaves the route
// section out.
std::string server_document(const Keys& keys, const std::string& listen,
                            const std::vector<std::uint16_t>& ports,
                            const std::string& stand_in_address) {
  const auto inbound = [&](const char* type, std::size_t index) {
    return Value{{"type", type},
                 {"tag", PROTOCOLS[index]},
                 {"listen", listen},
                 {"listen_port", ports.at(index)}};
  };
  Value ss = inbound("shadowsocks", 0);
  ss["method"] = "aes-128-gcm";
  ss["password"] = "ss-secret";
  Value vmess = inbound("vmess", 1);
  vmess["users"] = Value::array({Value{{"uuid", keys.uuid}, {"alterId", 0}}});
  vmess["transport"] = {{"type", "ws"}, {"path", "/ray"}};
  vmess["tls"] = tls_server(keys);
  Value vless = inbound("vless", 2);
  vless["users"] = Value::array({Value{{"uuid", keys.uuid}, {"flow", "xtls-rprx-vision"}}});
  // The REALITY handshake is pointed at ports.at(3), the trojan inbound below, which serves TLS
  // for the same SERVER_NAME. No outside web site is needed, but the trojan inbound has to stay at
  // index 3.
  vless["tls"] = {{"enabled", true},
                  {"server_name", SERVER_NAME},
                  {"reality",
                   {{"enabled", true},
                    {"handshake", {{"server", listen}, {"server_port", ports.at(3)}}},
                    {"private_key", keys.reality_private_key},
                    {"short_id", Value::array({keys.short_id})}}}};
  Value trojan = inbound("trojan", 3);
  trojan["users"] = Value::array({Value{{"password", "trojan-secret"}}});
  trojan["tls"] = tls_server(keys);
  Value tuic = inbound("tuic", 4);
  tuic["users"] = Value::array({Value{{"uuid", keys.uuid}, {"password", "tuic-secret"}}});
  // As TUIC servers are commonly set up: a handshake without "h3" is refused.
  tuic["tls"] = tls_server(keys);
  tuic["tls"]["alpn"] = Value::array({"h3"});
  Value hysteria2 = inbound("hysteria2", 5);
  hysteria2["users"] = Value::array({Value{{"password", "hy2-secret"}}});
  hysteria2["obfs"] = {{"type", "salamander"}, {"password", "obfs-secret"}};
  hysteria2["tls"] = tls_server(keys);
  Value document = {{"log", {{"level", "info"}, {"timestamp", true}}},
                    {"inbounds", Value::array({ss, vmess, vless, trojan, tuic, hysteria2})},
                    {"outbounds", Value::array({Value{{"type", "direct"}, {"tag", "direct"}}})}};
  if (!stand_in_address.empty()) {
    document["route"] = {
        {"rules", Value::array({Value{{"ip_cidr", Value::array({stand_in_address + "/32"})},
                                      {"action", "route"},
                                      {"outbound", "direct"},
                                      {"override_address", "127.0.0.1"}}})}};
  }
  return base::json::to_pretty(document);
}

// The index selects the protocol as in server_document, and port should be the one that inbound
// listens on. An empty name becomes, for example, "trojan-link".
std::string share_link(const Keys& keys, std::size_t index, const std::string& address,
                       std::uint16_t port, const std::string& name) {
  const std::string protocol = PROTOCOLS[index];
  const std::string fragment = name.empty() ? protocol + "-link" : name;
  const std::string at = fmt::format("@{}:{}", address, port);
  const std::string sni = std::string("sni=") + SERVER_NAME;
  if (protocol == "ss") {
    // URL-safe base64 without padding keeps "+", "/" and "=" out of the user part of the link.
    return "ss://" +
           base::base64::encode("aes-128-gcm:ss-secret", base::base64::Padding::None,
                                base::base64::Alphabet::UrlSafe) +
           at + "#" + fragment;
  }
  if (protocol == "vmess") {
    // A vmess link is base64 of a JSON object, not a URL with a query; port and aid are written as
    // strings in it.
    const Value link = {{"v", "2"},
                        {"ps", fragment},
                        {"add", address},
                        {"port", std::to_string(port)},
                        {"id", keys.uuid},
                        {"aid", "0"},
                        {"net", "ws"},
                        {"path", "/ray"},
                        {"host", SERVER_NAME},
                        {"tls", "tls"},
                        {"sni", SERVER_NAME}};
    return "vmess://" + base::base64::encode(base::json::to_compact(link));
  }
  if (protocol == "vless") {
    return fmt::format(
        "vless://"
        "{}{}?security=reality&{}&fp=chrome&pbk={}&sid={}&flow=xtls-rprx-vision&type=tcp#{}",
        keys.uuid, at, sni, keys.reality_public_key, keys.short_id, fragment);
  }
  if (protocol == "trojan") return fmt::format("trojan://trojan-secret{}?{}#{}", at, sni, fragment);
  if (protocol == "tuic") {
    return fmt::format("tuic://{}:tuic-secret{}?{}&congestion_control=bbr&alpn=h3#{}", keys.uuid,
                       at, sni, fragment);
  }
  return fmt::format("hysteria2://hy2-secret{}?{}&obfs=salamander&obfs-password=obfs-secret#{}", at,
                     sni, fragment);
}

// Overrides the caller's stderr and process tree settings, since the reader needs a pipe. A failed
// launch doesn't throw: the message is kept in launch_error_, and no reader thread is started.
RunningProgram::RunningProgram(platform::LaunchSpec spec) {
  spec.stderr_mode = platform::StreamMode::Pipe;
  spec.tree = platform::ProcessTree::Contained;
  auto launched = platform::make_process_launcher()->launch(spec);
  if (!launched) {
    launch_error_ = launched.error().message;
    return;
  }
  child_ = std::move(*launched);
  reader_ = std::thread([this, stream = child_->take_stderr()] {
    std::string pending;
    char buffer[4096];
    for (;;) {
      auto got = stream->read(buffer);
      if (!got || *got == 0) break;
      pending.append(buffer, *got);
      // A read can end in the middle of a line, so the remainder waits in pending. After "ab\ncd",
      // "ab" is recorded and "cd" stays until its newline arrives.
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Locked per line, not around the blocking read, so lines() and count() don't wait for the
        // child to write.
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
      }
    }
  });
}

// The child is killed before the join because the reader sits in read until the pipe ends; joining
// first could wait forever.
RunningProgram::~RunningProgram() {
  kill();
  if (reader_.joinable()) reader_.join();
}

void RunningProgram::kill() {
  if (!child_) return;
  (void)child_->kill();
  (void)child_->wait();
}

std::vector<std::string> RunningProgram::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

// Counts lines that contain the text, so two occurrences in one line count once.
std::size_t RunningProgram::count(const std::string& text) const {
  std::lock_guard lock(mutex_);
  std::size_t found = 0;
  for (const std::string& line : lines_) found += line.find(text) != std::string::npos;
  return found;
}

// A non-empty prefix is put before the engine's command, and its first word becomes the program
// launched. The rest of the command line, engine path included, is then passed as arguments.
std::unique_ptr<RunningProgram> run_engine(const fs::path& dir, const std::string& name,
                                           const std::string& document,
                                           std::vector<std::string> prefix) {
  const fs::path config = dir / name;
  testing_support::write_file(config, document);
  platform::LaunchSpec spec;
  std::vector<std::string> command = std::move(prefix);
  command.insert(command.end(), {base::utf8::path_text(testing_support::real_singbox()), "run",
                                 "-c", base::utf8::path_text(config)});
  spec.program = command.front();
  spec.arguments.assign(command.begin() + 1, command.end());
  auto program = std::make_unique<RunningProgram>(std::move(spec));
  // EXPECT_TRUE records a failure without stopping, so the program is returned even if it never
  // reported its start. The lines it printed are added to the failure message.
  EXPECT_TRUE(program->started()) << program->launch_error();
  EXPECT_TRUE(testing_support::eventually([&] { return program->count("sing-box started") > 0; }))
      << fmt::format("{}", fmt::join(program->lines(), "\n"));
  return program;
}

Result<std::string> fetch_through(const std::string& proxy_url, const std::string& url) {
  platform::HttpRequest request;
  request.url = url;
  request.proxy_mode = platform::ProxyMode::Explicit;
  request.proxy_url = proxy_url;
  request.timeout = std::chrono::seconds(10);
  return fetch(request);
}

Result<std::string> fetch_direct(const std::string& url) {
  platform::HttpRequest request;
  request.url = url;
  request.timeout = std::chrono::seconds(10);
  return fetch(request);
}

// setns changes the network namespace of the calling thread, so a short-lived thread joins it and
// the caller stays where it was. With an empty netns, body runs in the namespace inherited from
// the caller. The join makes reading outcome afterwards free of races.
Result<void> in_namespace(const std::string& netns, const std::function<void()>& body) {
  Result<void> outcome;
  std::thread worker([&] {
    if (!netns.empty()) {
      const std::string path = "/run/netns/" + netns;
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        outcome = Error{system_error(("joining " + path).c_str())};
        if (fd >= 0) ::close(fd);
        return;
      }
      ::close(fd);
    }
    body();
  });
  worker.join();
  return outcome;
}

// Compares the target of /proc/<pid>/exe with the resolved program path, so a symlink to the
// program is found too. Processes that have ended or whose link can't be read are skipped.
std::vector<std::uint32_t> processes_of(const fs::path& program) {
  std::vector<std::uint32_t> found;
  std::error_code error;
  const fs::path wanted = fs::weakly_canonical(program, error);
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = base::utf8::path_text(entry.path().filename());
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code unreadable;
    const fs::path exe = fs::read_symlink(entry.path() / "exe", unreadable);
    if (!unreadable && exe == wanted) found.push_back(static_cast<std::uint32_t>(std::stoul(name)));
  }
  return found;
}

// Returns stdout when the command exits with 0; otherwise the error carries both streams. command
// must not be empty, as front() is taken unchecked.
Result<std::string> run_command(std::vector<std::string> command) {
  platform::LaunchSpec spec;
  spec.program = command.front();
  spec.arguments.assign(command.begin() + 1, command.end());
  spec.stdout_mode = platform::StreamMode::Pipe;
  spec.stderr_mode = platform::StreamMode::Pipe;
  auto child = platform::make_process_launcher()->launch(spec);
  if (!child) return child.error();
  auto out = (*child)->take_stdout();
  auto err = (*child)->take_stderr();
  std::string error_text;
  // Both pipes are drained at the same time. Reading them in turn could deadlock: the child would
  // block on a full stderr pipe while stdout was still being waited on.
  std::thread error_reader([&] { error_text = testing_support::read_to_end(*err); });
  std::string output = testing_support::read_to_end(*out);
  error_reader.join();
  auto code = (*child)->wait();
  if (!code) return code.error();
  if (*code != 0) {
    return Error{
        fmt::format("{} exited with {}: {}{}", fmt::join(command, " "), *code, output, error_text)};
  }
  return output;
}

}  // namespace real_engine
