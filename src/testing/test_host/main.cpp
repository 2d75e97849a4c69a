#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "testing/test_host/test_host.h"

int main(int argc, char** argv) {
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
    std::fprintf(stderr, "usage: tessal_test_host --data-dir DIR [--ip-echo URL]...\n");
    return 2;
  }
  testing_support::TestHost host(data_dir, std::move(ip_echo_urls));
  std::cout << "tessal-test-host " << host.origin() << " " << host.token() << std::endl;
  return host.run();
}
