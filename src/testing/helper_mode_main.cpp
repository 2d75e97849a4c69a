// The main() of test executables whose children run this very executable as
// the gentle stop's helper, as the program's own entry answers that mode.

#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "core/tunnel/hidden_console_child.h"
#include "lib/startup.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  if (auto code =
          lib::startup::run_helper_mode(args, core::hidden_console_child::send_ctrl_break_to_pid)) {
    return *code;
  }
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
