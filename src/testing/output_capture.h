#pragma once

// What a test needs of googletest's output capture and death tests, made
// without them: googletest creates their files under the temp folder's ANSI
// name on Windows, which a folder named outside the ANSI code page (a user
// named 田中太郎) does not survive, and the test program aborts. For tests only.

#include <filesystem>
#include <string>

#include "base/result.h"
#include "testing/temp_dir.h"

namespace testing_support {

// Sends this process's standard error (descriptor 2, and with it stderr and
// on Windows the standard error handle) to a file of its own, opened by its
// wide name, from construction until text() or the destructor puts it back.
// One at a time; not for output written while another thread starts or ends
// a capture.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Puts standard error back and returns what was written meanwhile; later
  // calls return the same text.
  std::string text();

 private:
  void restore();

  TempDir dir_;
  std::filesystem::path file_;
  int saved_ = -1;
  std::string text_;
};

// Whether this process is the child that run_in_child started for the test
// that runs now.
bool in_child();

// Runs the test that runs now again, alone, in a child process of this
// program, where in_child() is true, and returns its exit code once it has
// ended: for a test whose body would leave this process unusable (it poisons
// a process-wide lock). The child's output is dropped; the body ends it with
// std::exit, before googletest writes its reports.
Result<int> run_in_child();

}  // namespace testing_support
