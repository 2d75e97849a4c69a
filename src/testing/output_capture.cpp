/*
 * Redirects descriptor 2 to a file in a temporary folder, and reruns the current test in a child
 * process. A capture keeps a duplicate of the old descriptor; restore() puts it back and reads the
 * file, and both text() and the destructor go through it. The child recognises itself by an
 * environment variable holding the test's full name.
 */
#include "testing/output_capture.h"

#include <cstdio>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/paths.h"
#include "platform/process.h"
#include "testing/files.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace testing_support {
namespace {

// The variable that tells the child run_in_child started which test it is for.
constexpr const char* CHILD_ENV = "TESSAL_TEST_CHILD";

std::string current_test() {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  return test == nullptr ? std::string()
                         : std::string(test->test_suite_name()) + "." + test->name();
}

}  // namespace

StderrCapture::StderrCapture() : file_(dir_ / "stderr") {
  // Output buffered earlier must go out before the switch, or it would end up in the capture.
  std::fflush(nullptr);
#ifdef _WIN32
  const int file =
      _wopen(file_.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
  const int file = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
#endif
  if (file < 0) {
    ADD_FAILURE() << "the capture file cannot be opened";
    return;
  }
  saved_ = ::dup(2);
  ::dup2(file, 2);
  ::close(file);
}

StderrCapture::~StderrCapture() { restore(); }

void StderrCapture::restore() {
  // Negative when the capture file could not be opened or restore() has already run, so text()
  // followed by the destructor restores once.
  if (saved_ < 0) return;
  // Flushed while descriptor 2 still leads to the file, or buffered text would miss the capture.
  std::fflush(nullptr);
  ::dup2(saved_, 2);
  ::close(saved_);
  saved_ = -1;
  text_ = read_file(file_);
}

std::string StderrCapture::text() {
  restore();
  return text_;
}

bool in_child() { return platform::environment_variable(CHILD_ENV) == current_test(); }

Result<int> run_in_child() {
  Result<std::filesystem::path> self = platform::current_exe();
  if (!self) return self.error();
  const std::string test = current_test();
  platform::LaunchSpec spec;
  spec.program = *self;
  spec.arguments = {"--gtest_filter=" + test};
  spec.environment = {{CHILD_ENV, test}};
  auto child = platform::make_process_launcher()->launch(spec);
  if (!child) return child.error();
  return (*child)->wait();
}

}  // namespace testing_support
