/*
 * Runs the loopback test host as a program: it reads name and value pairs, prints the host's
 * origin and token on one line, and exits with what run() returns. Given exactly --reserve-ports
 * and a count, it builds no host and holds ports instead. Arguments it does not understand, or a
 * missing data directory, give the usage text and code 2.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "platform/paths.h"
#include "testing/reserved_ports.h"
#include "testing/test_host/test_host.h"

namespace {

// Reserves `count` loopback ports for the process that started this one (the
// browser tests), prints "tessal-test-ports <port>..." and holds them until
// its standard input ends.
int reserve_ports(const char* count_text) {
  const long count = std::strtol(count_text, nullptr, 10);
  // Text that starts with no number reads as 0, so it is refused here too, before anything is
  // printed.
  if (count <= 0 || count > 64) return 2;
  std::cout << "tessal-test-ports";
  for (std::uint16_t port : testing_support::free_loopback_ports(static_cast<std::size_t>(count))) {
    std::cout << ' ' << port;
  }
  std::cout << std::endl;
  // The maximum count means no limit and the default delimiter is end of file, so newlines do not
  // end the wait.
  std::cin.ignore(std::numeric_limits<std::streamsize>::max());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = platform::own_arguments(argc, argv);
  if (args.size() == 2 && args[0] == "--reserve-ports") return reserve_ports(args[1].c_str());
  testing_support::TestHost::Options options{.watch_session_end = true};
  // Each option needs its value: a lone "--data-dir" makes the count odd and leads to the usage
  // text.
  bool understood = args.size() % 2 == 0;
  for (std::size_t i = 0; understood && i + 1 < args.size(); i += 2) {
    const std::string_view name(args[i]);
    const std::string& value = args[i + 1];
    if (name == "--data-dir") {
      options.data_dir = base::utf8::to_path(value);
    } else if (name == "--ip-echo") {
      options.ip_echo_urls.push_back(value);
    } else if (name == "--system-proxy") {
      options.system_proxy_file = base::utf8::to_path(value);
    } else if (name == "--controller-port") {
      const long port = std::strtol(value.c_str(), nullptr, 10);
      // Checked before narrowing: 65536 would become 0 below, but the loop then stops and no host
      // is built from it.
      understood = port > 0 && port <= 65535;
      options.controller_port = static_cast<std::uint16_t>(port);
    } else {
      understood = false;
    }
  }
  if (!understood || options.data_dir.empty()) {
    std::fprintf(stderr,
                 "usage: tessal_test_host --data-dir DIR [--ip-echo URL]... [--system-proxy FILE]\n"
                 "                        [--controller-port PORT]\n"
                 "       tessal_test_host --reserve-ports COUNT\n");
    return 2;
  }
  testing_support::TestHost host(std::move(options));
  // std::endl flushes, so a reader on a pipe gets this line before run() blocks.
  std::cout << "tessal-test-host " << host.origin() << " " << host.token() << std::endl;
  return host.run();
}
