#include "core/hidden_console_child.h"
#include "lib/startup.h"

int main(int argc, char** argv) {
  // The helper mode that stops the tunnel helper gently runs nothing of start-up.
  if (auto code = core::hidden_console_child::run_helper_mode(argc, argv)) return *code;
  return lib::startup::run(argc, argv);
}
