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
  if (count <= 0 || count > 64) return 2;
  std::cout << "tessal-test-ports";
  for (std::uint16_t port : testing_support::free_loopback_ports(static_cast<std::size_t>(count))) {
    std::cout << ' ' << port;
  }
  std::cout << std::endl;
  std::cin.ignore(std::numeric_limits<std::streamsize>::max());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = platform::own_arguments(argc, argv);
  if (args.size() == 2 && args[0] == "--reserve-ports") return reserve_ports(args[1].c_str());
  std::filesystem::path data_dir;
  std::vector<std::string> ip_echo_urls;
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    const std::string_view name(args[i]);
    if (name == "--data-dir") {
      data_dir = base::utf8::to_path(args[i + 1]);
    } else if (name == "--ip-echo") {
      ip_echo_urls.push_back(args[i + 1]);
    } else {
      data_dir.clear();
      break;
    }
  }
  if (data_dir.empty()) {
    std::fprintf(stderr,
                 "usage: tessal_test_host --data-dir DIR [--ip-echo URL]...\n"
                 "       tessal_test_host --reserve-ports COUNT\n");
    return 2;
  }
  testing_support::TestHost host(data_dir, std::move(ip_echo_urls));
  std::cout << "tessal-test-host " << host.origin() << " " << host.token() << std::endl;
  return host.run();
}
