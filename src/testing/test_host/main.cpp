#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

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
  if (argc == 3 && std::string_view(argv[1]) == "--reserve-ports") return reserve_ports(argv[2]);
  std::filesystem::path data_dir;
  std::vector<std::string> ip_echo_urls;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name(argv[i]);
    if (name == "--data-dir") {
      data_dir = argv[i + 1];
    } else if (name == "--ip-echo") {
      ip_echo_urls.emplace_back(argv[i + 1]);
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
