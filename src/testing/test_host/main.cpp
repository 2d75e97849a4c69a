#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "platform/paths.h"
#include "testing/test_host/test_host.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args = platform::own_arguments(argc, argv);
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
    std::fprintf(stderr, "usage: tessal_test_host --data-dir DIR [--ip-echo URL]...\n");
    return 2;
  }
  testing_support::TestHost host(data_dir, std::move(ip_echo_urls));
  std::cout << "tessal-test-host " << host.origin() << " " << host.token() << std::endl;
  return host.run();
}
