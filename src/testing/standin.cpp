#include "testing/standin.h"

#ifndef _WIN32
#include <poll.h>
#include <signal.h>
#include <unistd.h>
extern "C" {
#include <sys/pidfd.h>
}
#endif

#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "base/utf8.h"
#include "platform/file.h"
#include "platform/net_tables.h"
#include "platform/paths.h"
#include "testing/eventually.h"
#include "testing/files.h"
#include "testing/wine.h"

namespace testing_support {

base::ShippedFiles standin_shipped_files() {
  return {.executable_dir = std::filesystem::path(TESSAL_SINGBOX_STANDIN_DIR),
          .resource_dir = {},
          .singbox_sha256 = std::string(SINGBOX_STANDIN_SHA256)};
}

std::function<std::optional<platform::tun_mode::TunnelDevice>(std::string_view)>
standin_tunnel_device(std::filesystem::path file) {
  return [file = std::move(file)](
             std::string_view) -> std::optional<platform::tun_mode::TunnelDevice> {
    std::ifstream in(file, std::ios::binary);
    std::uint32_t pid = 0;
    if (!(in >> pid) || pid == 0 || !platform::process_exists(pid)) return std::nullopt;
    return platform::tun_mode::TunnelDevice{.index = pid, .ready = true};
  };
}

void StandinScriptLauncher::set_script(const std::filesystem::path& file,
                                       const base::json::Value& script) {
  // Written before the lock is taken, so a launch on another thread gets either the old entry or
  // one whose file has already been written.
  auto entry = write_standin_script(file, script);
  std::lock_guard lock(mutex_);
  entry_ = std::move(entry);
}

void StandinScriptLauncher::clear_script() {
  std::lock_guard lock(mutex_);
  entry_.reset();
}

Result<std::unique_ptr<platform::ChildProcess>> StandinScriptLauncher::launch(
    const platform::LaunchSpec& spec) {
  platform::LaunchSpec scripted = spec;
  {
    // Held only while the entry is copied: a slow process start does not block set_script or
    // clear_script.
    std::lock_guard lock(mutex_);
    if (entry_) scripted.environment.push_back(*entry_);
  }
  return launch_past_wine_creation_failure(*real_, scripted);
}

Result<std::unique_ptr<platform::ChildProcess>> launch_past_wine_creation_failure(
    platform::ProcessLauncher& launcher, const platform::LaunchSpec& spec) {
  auto child = launcher.launch(spec);
  if (!child && running_under_wine() &&
      child.error().message.find("(os error 1359)") != std::string::npos) {
    // If this second try fails too, its error is the one the caller gets.
    child = launcher.launch(spec);
  }
  return child;
}

std::pair<std::string, std::string> write_standin_script(const std::filesystem::path& file,
                                                         const base::json::Value& script) {
  write_file(file, base::json::to_compact(script));
  return {STANDIN_SCRIPT_ENV, base::utf8::path_text(file)};
}

std::vector<base::json::Value> read_json_lines(const std::filesystem::path& file) {
  std::vector<base::json::Value> values;
  std::ifstream in(file, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    // The stream is binary, so a line ending in CRLF still carries its carriage return after
    // getline.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto value = base::json::parse(line);
    // A null holds the place of a bad line, so the value at index 2 still comes from the third
    // line.
    values.push_back(value ? *value : base::json::Value());
  }
  return values;
}

std::string without_log_times(std::string_view text) {
  // The match takes in the opening bracket and the space after the Z, hence the "[" put back
  // below. A time with fractions of a second does not match and stays.
  static const std::regex HEAD_TIME(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ )");
  return std::regex_replace(std::string(text), HEAD_TIME, "[");
}

std::string read_to_end(platform::ReadStream& stream) {
  std::string bytes;
  char buffer[4096];
  for (;;) {
    auto got = stream.read(buffer);
    if (!got || *got == 0) return bytes;
    bytes.append(buffer, *got);
  }
}

std::filesystem::path write_minimal_engine_config(const std::filesystem::path& dir,
                                                  std::uint16_t socks_port,
                                                  std::uint16_t controller_port) {
  using base::json::Value;
  Value doc = Value::object();
  doc["outbounds"] = Value::array({Value{{"type", "selector"},
                                         {"tag", "proxy-out"},
                                         {"outbounds", Value::array({"direct"})},
                                         {"default", "direct"}},
                                   Value{{"type", "direct"}, {"tag", "direct"}},
                                   Value{{"type", "block"}, {"tag", "block"}}});
  doc["inbounds"] = Value::array({Value{{"type", "socks"},
                                        {"tag", "socks-in"},
                                        {"listen", "127.0.0.1"},
                                        {"listen_port", socks_port}}});
  doc["experimental"] = {
      {"clash_api",
       {{"external_controller", "127.0.0.1:" + std::to_string(controller_port)}, {"secret", "k"}}}};
  const auto path = dir / "sing-box-config.json";
  write_file(path, base::json::to_pretty(doc));
  return path;
}

ControllerStandins::~ControllerStandins() {
  for (auto& child : children_) (void)child->kill();
}

platform::ChildProcess* ControllerStandins::serve(const std::filesystem::path& program,
                                                  std::uint16_t port) {
  // The port in the name keeps the documents of several engines apart: port 9090 gives
  // engine-9090.json.
  const auto doc = documents_dir_ / base::utf8::to_path("engine-" + std::to_string(port) + ".json");
  const base::json::Value document = {
      {"experimental",
       {{"clash_api", {{"external_controller", "127.0.0.1:" + std::to_string(port)}}}}}};
  EXPECT_TRUE(platform::write_file_durably(doc, document.dump()));
  auto child = launcher_.launch(platform::LaunchSpec{
      .program = program, .arguments = {"run", "-c", base::utf8::path_text(doc)}});
  EXPECT_TRUE(child) << child.error().message;
  if (!child) return nullptr;
  // Moving the unique_ptr hands over ownership but leaves the child where it is, so this pointer
  // stays valid until the ControllerStandins is destroyed.
  platform::ChildProcess* raw = child->get();
  children_.push_back(std::move(*child));
  auto tables = platform::make_net_tables();
  const bool listening = eventually([&] {
    auto listeners = tables->tcp_listeners();
    // A failed read of the table counts as not listening yet, and the wait goes on.
    if (!listeners) return false;
    for (const auto& listener : *listeners) {
      // The pid must match too, or another process already on the port would pass for this child.
      if (listener.port == port && listener.pid == raw->pid()) return true;
    }
    return false;
  });
  EXPECT_TRUE(listening) << program << " never listened on " << port;
  return raw;
}

void write_controller_document(const std::filesystem::path& file, std::uint16_t port) {
  std::filesystem::create_directories(file.parent_path());
  const base::json::Value document = {
      {"experimental",
       {{"clash_api", {{"external_controller", "127.0.0.1:" + std::to_string(port)}}}}}};
  EXPECT_TRUE(platform::write_file_durably(file, document.dump()));
}

bool listens_on(std::uint32_t pid, std::uint16_t port) {
  auto tables = platform::make_net_tables();
  return eventually([&] {
    auto listeners = tables->tcp_listeners();
    if (!listeners) return false;
    for (const auto& listener : *listeners) {
      if (listener.port == port && listener.pid == pid) return true;
    }
    return false;
  });
}

#ifndef _WIN32
OrphanEngine::OrphanEngine(platform::ProcessLauncher& launcher,
                           const std::filesystem::path& program,
                           const std::filesystem::path& document, std::uint16_t port) {
  write_controller_document(document, port);
  // The arguments after the command text become $0 and $1, and their quotes keep paths with spaces
  // whole. The engine's output must go to /dev/null: if it inherited the pipe, read_to_end would
  // wait until the engine itself ended.
  auto shell = launcher.launch(
      {.program = "/bin/sh",
       .arguments = {"-c", "\"$0\" run -c \"$1\" >/dev/null 2>&1 & echo $!",
                     base::utf8::path_text(program), base::utf8::path_text(document)},
       .stdout_mode = platform::StreamMode::Pipe});
  EXPECT_TRUE(shell) << shell.error().message;
  if (!shell) return;
  auto out = (*shell)->take_stdout();
  const std::string text = read_to_end(*out);
  (void)(*shell)->wait();
  // The shell prints the pid and a newline, and stol stops at the newline: "4321\n" gives 4321.
  const auto pid = static_cast<pid_t>(std::stol(text));
  // Its shell is gone, but nobody reaps it before it ends: the id is its own.
  pidfd_ = static_cast<int>(::pidfd_open(pid, 0));
  EXPECT_GE(pidfd_, 0);
  if (pidfd_ < 0) return;
  pid_ = static_cast<std::uint32_t>(pid);
  EXPECT_TRUE(listens_on(pid_, port)) << program << " never listened on " << port;
}

OrphanEngine::~OrphanEngine() {
  // No descriptor means the constructor gave up early, and there is nothing to signal or close.
  if (pidfd_ < 0) return;
  (void)::pidfd_send_signal(pidfd_, SIGKILL, nullptr, 0);
  ::close(pidfd_);
}

bool OrphanEngine::ends_within(std::chrono::milliseconds limit) const {
  pollfd ready{pidfd_, POLLIN, 0};
  // A pidfd becomes readable when its process ends, even before it is reaped. poll then returns 1;
  // a timeout gives 0, and a limit of 0 only asks for the present state, as running() does.
  return ::poll(&ready, 1, static_cast<int>(limit.count())) == 1;
}
#endif

}  // namespace testing_support
