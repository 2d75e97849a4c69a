#pragma once

// The loopback test host: the real application (command table, events, setup
// step, embedded page, policy) behind HTTP on 127.0.0.1 instead of a window,
// for browser tests. Never part of a release. It serves
//
//   GET  /<anything>            the embedded page, exactly as the window gets it
//   POST /__tessal/call         one bridge message; the reply is the response body
//   GET  /__tessal/events       the events, as Server-Sent Events
//   GET  /__tessal/bridge.js    the bridge script the hosts inject
//   GET  /__test/window         the fake window's record and state
//   POST /__test/window/close   the title bar's close button
//   GET  /__test/tray           the fake tray icon: tooltip, image, menu
//   POST /__test/tray/click     {"id": item}: a click on a tray menu item
//   GET  /__test/opener         the addresses the page asked to open
//   GET  /__test/system-proxy   ProxyEnable, ProxyServer, ProxyOverride as stored
//   GET  /__test/autostart      {"enabled": ...}
//   POST /__test/emit           {"event", "payload"}: an event of the core
//
// Everything under /__ needs the run's token (header X-Tessal-Token, or the
// query parameter token for EventSource). Usage:
//   tessal_test_host --data-dir DIR [--ip-echo URL]... [--system-proxy FILE]
//                    [--controller-port PORT]
// (connects run the sing-box stand-in; the leak check asks the --ip-echo
// addresses, none by default; the system proxy values live in FILE, which
// stays after the host ends, instead of a scratch store; every connect asks
// for PORT, a port the test reserved, as the engine's controller port) prints
// "tessal-test-host http://127.0.0.1:<port> <token>" once it listens
// (main.cpp). The program's way of ending applies: SIGTERM, SIGHUP and SIGINT
// quit it as the tray's Quit does. Benchmarks run it in their own process.
//   tessal_test_host --reserve-ports COUNT
// reserves COUNT loopback ports (testing/reserved_ports.h) for its parent,
// prints "tessal-test-ports <port>..." and holds them until its standard input
// ends.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace testing_support {

class TestHost {
 public:
  struct Options {
    std::filesystem::path data_dir;
    // The leak check asks these (loopback servers of the test).
    std::vector<std::string> ip_echo_urls;
    // Where the system proxy values live (Linux); empty: a scratch store that
    // goes with the host.
    std::filesystem::path system_proxy_file;
    // The engine's controller port every connect asks for; 0: the product's.
    std::uint16_t controller_port = 0;
    // Whether the end of the session (platform/session_end.h) quits the host
    // as it quits the program; only one host of a process may.
    bool watch_session_end = false;
  };

  // Listens on 127.0.0.1 at a port of the system's choice, with a new token.
  explicit TestHost(Options options);
  explicit TestHost(std::filesystem::path data_dir, std::vector<std::string> ip_echo_urls = {});
  // Only after run() has returned and no request is in flight: the accepting
  // thread stays blocked until the process ends.
  ~TestHost();

  // Serves, and runs the application on this thread (its UI thread) until it
  // quits (the tray's quit, or quit()); returns the exit code.
  int run();

  // "http://127.0.0.1:<port>" and the run's token.
  const std::string& origin() const;
  const std::string& token() const;

  // Ends the application's loop; any thread.
  void quit(int code);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testing_support
