#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string_view>

#include "testing/test_host/test_host.h"

int main(int argc, char** argv) {
  std::filesystem::path data_dir;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--data-dir") data_dir = argv[i + 1];
  }
  if (data_dir.empty()) {
    std::fprintf(stderr, "usage: tessal_test_host --data-dir DIR\n");
    return 2;
  }
  testing_support::TestHost host(data_dir);
  std::cout << "tessal-test-host " << host.origin() << " " << host.token() << std::endl;
  return host.run();
}
