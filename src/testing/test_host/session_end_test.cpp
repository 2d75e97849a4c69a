// The end of the user's session reaching a running program: the loopback test
// host (the real application with the program's way of ending) as a process
// of its own, connected with the system proxy set, then signalled as a logout,
// a closed terminal or Ctrl+C would.

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>
#include <signal.h>

#include "base/json.h"
#include "base/utf16.h"
#include "base/utf8.h"
#include "config/app_config.h"
#include "config/storage.h"
#include "platform/internet_settings.h"
#include "platform/process.h"
#include "proxy/windows.h"
#include "server/server.h"
#include "testing/reserved_ports.h"
#include "testing/servers.h"
#include "testing/standin.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The user's own proxy, which Tessal saves before it points the system at
// its local ports.
constexpr const char* USERS_PROXY = "proxy.corp.test:3128";

platform::SettingValue text_value(const std::string& text) {
  return {.type = platform::SettingType::Sz, .data = base::utf16::encode_le_terminated(text)};
}

platform::SettingValue dword_value(std::uint32_t number) {
  platform::SettingValue value{.type = platform::SettingType::Dword};
  for (int i = 0; i < 4; ++i) value.data.push_back(static_cast<std::uint8_t>(number >> (8 * i)));
  return value;
}

// ProxyEnable and ProxyServer as the file holds them: "1 proxy:port".
std::string stored_proxy(const fs::path& file) {
  auto store = platform::make_internet_settings_store({.file = file});
  auto key = store->open(platform::KeyAccess::Read);
  if (!key) return key.error().message;
  std::string shown;
  for (const char* name : {"ProxyEnable", "ProxyServer"}) {
    auto value = (*key)->read(name);
    if (!value || !*value) {
      shown += std::string(shown.empty() ? "" : " ") + "-";
      continue;
    }
    std::string text;
    if ((*value)->type == platform::SettingType::Dword) {
      text = std::to_string((*value)->data.empty() ? 0 : (*value)->data[0]);
    } else {
      text = base::utf16::decode_le_lossy((*value)->data);
      while (!text.empty() && text.back() == '\0') text.pop_back();
    }
    shown += (shown.empty() ? "" : " ") + text;
  }
  return shown;
}

// One POST of `body` to the host at `port`, answered whole (the host closes).
std::string post(std::uint16_t port, const std::string& token, const std::string& target,
                 const std::string& body) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  asio::error_code error;
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, error);
  if (error) return "connect: " + error.message();
  const std::string request =
      "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nX-Tessal-Token: " + token +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n" + body;
  asio::write(socket, asio::buffer(request), error);
  std::string answer;
  asio::read(socket, asio::dynamic_buffer(answer), error);
  const std::size_t head_end = answer.find("\r\n\r\n");
  return head_end == std::string::npos ? answer : answer.substr(head_end + 4);
}

// The host's first line: "tessal-test-host http://127.0.0.1:<port> <token>".
bool read_greeting(platform::ReadStream& out, std::uint16_t& port, std::string& token) {
  std::string line;
  char c = 0;
  while (line.find('\n') == std::string::npos) {
    auto got = out.read({&c, 1});
    if (!got || *got == 0) return false;
    line += c;
  }
  const std::string prefix = "tessal-test-host http://127.0.0.1:";
  if (line.rfind(prefix, 0) != 0) return false;
  const std::size_t space = line.find(' ', prefix.size());
  port = static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size(), space - prefix.size())));
  token = line.substr(space + 1, line.size() - space - 2);
  return true;
}

// Each signal the session's end may come as: the program quits as the tray's
// Quit does, so the disconnect gives the user's proxy back and drops the saved
// copy, and it ends with code 0 instead of dying of the signal.
TEST(SessionEndTest, ASignalWhileConnectedQuitsAndGivesTheUsersProxyBack) {
  for (int signal : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(::strsignal(signal));
    testing_support::TempDir dir;
    const fs::path data = dir.path() / "data";
    fs::create_directories(data);
    const std::vector<std::uint16_t> ports = testing_support::free_loopback_ports(2);
    config::app_config::AppConfig settings;
    settings.proxy_port = ports[0];
    settings.tun_mode = false;
    ASSERT_TRUE(config::storage::write_json(config::app_config::config_path(data), settings));
    ASSERT_TRUE(config::storage::write_json(
        server::servers_path(data),
        server::ServerStore{{testing_support::ss_server("s1", "127.0.0.1", ports[1])}}));
    const fs::path proxy_file = dir.path() / "internet-settings.txt";
    {
      auto store = platform::make_internet_settings_store({.file = proxy_file});
      auto key = store->open(platform::KeyAccess::Write);
      ASSERT_TRUE(key) << key.error().message;
      ASSERT_TRUE((*key)->write("ProxyEnable", dword_value(1)));
      ASSERT_TRUE((*key)->write("ProxyServer", text_value(USERS_PROXY)));
    }

    auto launcher = platform::make_process_launcher();
    auto host =
        launcher->launch({.program = TESSAL_TEST_HOST,
                          .arguments = {"--data-dir", data.string(), "--system-proxy",
                                        proxy_file.string(), "--controller-port",
                                        std::to_string(testing_support::free_loopback_ports(1)[0])},
                          .stdout_mode = platform::StreamMode::Pipe});
    ASSERT_TRUE(host) << host.error().message;
    auto out = (*host)->take_stdout();
    std::uint16_t port = 0;
    std::string token;
    ASSERT_TRUE(read_greeting(*out, port, token));

    const std::string connected =
        post(port, token, "/__tessal/call",
             R"({"kind":"invoke","command":"connect","args":{"serverId":"s1"}})");
    ASSERT_EQ(connected.find("\"error\""), std::string::npos) << connected;
    ASSERT_EQ(stored_proxy(proxy_file), "1 http=127.0.0.1:" + std::to_string(ports[0] + 1) +
                                            ";https=127.0.0.1:" + std::to_string(ports[0] + 1) +
                                            ";socks=127.0.0.1:" + std::to_string(ports[0]));

    ASSERT_EQ(::kill(static_cast<pid_t>((*host)->pid()), signal), 0);
    auto code = (*host)->wait();
    ASSERT_TRUE(code) << code.error().message;
    EXPECT_EQ(*code, 0);
    EXPECT_EQ(stored_proxy(proxy_file), std::string("1 ") + USERS_PROXY);
    EXPECT_FALSE(fs::exists(data / base::utf8::to_path(proxy::windows::SAVED_PROXY_FILE)));
  }
}

}  // namespace
