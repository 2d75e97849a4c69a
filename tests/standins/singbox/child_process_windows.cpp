/*
 * Runs a program on Windows as a child of the test process, capturing its output and exit code.
 * Starting it builds a command line, an environment block and two pipes, then gives each pipe's
 * read end to a thread that copies it into the matching Output. The exit code is stored the first
 * time a wait sees the process ended, and later calls rely on that stored value. The threads write
 * into the ChildProcess object itself, so the destructor ends the child and joins them before the
 * members go away.
 */
#include <windows.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/utf8.h"
#include "child_process.h"

namespace standin_testing {

struct ChildProcess::Impl {
  HANDLE process = nullptr;
  std::optional<int> exit_code;
  std::thread stdout_reader;
  std::thread stderr_reader;
};

namespace {

std::wstring widen(std::string_view text) {
  // MultiByteToWideChar rejects a length of 0, so empty text returns before the two calls that
  // measure and fill.
  if (text.empty()) return {};
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

// One argument as the C runtime's command-line parser reads it back.
std::wstring quote(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) return argument;
  std::wstring quoted = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled and one more escapes the quote, so one backslash and
    // a quote become three and a quote. Before other characters the run is copied as it was.
    quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted.push_back(c);
  }
  // A run at the end stands before the closing quote and would escape it if it were not doubled.
  quoted.append(backslashes * 2, L'\\');
  quoted.push_back(L'"');
  return quoted;
}

// Ignores case, as Windows does for variable names, so PATH replaces an inherited "Path=..."
// entry. The '=' check keeps it from matching "PATHEXT=...".
bool same_name(std::wstring_view entry, const std::wstring& name) {
  if (entry.size() <= name.size() || entry[name.size()] != L'=') return false;
  return CompareStringOrdinal(entry.data(), static_cast<int>(name.size()), name.data(),
                              static_cast<int>(name.size()), TRUE) == CSTR_EQUAL;
}

// This process's environment block with `extra` set.
std::wstring environment_block(const Environment& extra) {
  std::wstring block;
  wchar_t* current = GetEnvironmentStringsW();
  for (const wchar_t* entry = current; *entry != L'\0'; entry += wcslen(entry) + 1) {
    bool replaced = false;
    for (const auto& [name, value] : extra) replaced = replaced || same_name(entry, widen(name));
    if (!replaced) block.append(entry).push_back(L'\0');
  }
  FreeEnvironmentStringsW(current);
  for (const auto& [name, value] : extra) {
    block.append(widen(name + "=" + value)).push_back(L'\0');
  }
  // Each entry ends with its own NUL, and this further one ends the block.
  block.push_back(L'\0');
  return block;
}

// Takes over the pipe handle. ReadFile fails once the last write end is closed and the pipe is
// empty, which ends the loop.
void read_all(HANDLE pipe, Output& output) {
  char buffer[4096];
  DWORD count = 0;
  while (ReadFile(pipe, buffer, sizeof buffer, &count, nullptr) && count > 0) {
    output.append(std::string_view(buffer, count));
  }
  CloseHandle(pipe);
  output.close();
}

}  // namespace

ChildProcess::ChildProcess() : impl_(std::make_unique<Impl>()) {}

std::unique_ptr<ChildProcess> ChildProcess::start(const std::filesystem::path& program,
                                                  const std::vector<std::string>& arguments,
                                                  const Environment& extra) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr;
  if (!CreatePipe(&out_read, &out_write, &inherit, 0) ||
      !CreatePipe(&err_read, &err_write, &inherit, 0)) {
    ADD_FAILURE() << "CreatePipe failed: " << GetLastError();
    return nullptr;
  }
  // The pipes were created inheritable for the sake of the write ends; the read ends stay with
  // this process.
  SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
  HANDLE null_input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  &inherit, OPEN_EXISTING, 0, nullptr);

  std::wstring command_line = quote(program.wstring());
  for (const std::string& argument : arguments) command_line += L" " + quote(widen(argument));
  std::wstring environment = environment_block(extra);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = null_input;
  startup.hStdOutput = out_write;
  startup.hStdError = err_write;
  PROCESS_INFORMATION info{};
  const BOOL created = CreateProcessW(program.wstring().c_str(), command_line.data(), nullptr,
                                      nullptr, TRUE, CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT,
                                      environment.data(), nullptr, &startup, &info);
  // Saved at once, because the CloseHandle calls below may change the last error.
  const DWORD error = GetLastError();
  // The parent must drop its copies of the write ends, or the readers would never see the end of
  // the output.
  CloseHandle(out_write);
  CloseHandle(err_write);
  if (null_input != INVALID_HANDLE_VALUE) CloseHandle(null_input);
  if (!created) {
    CloseHandle(out_read);
    CloseHandle(err_read);
    ADD_FAILURE() << "CreateProcessW " << base::utf8::path_text(program) << " failed: " << error;
    return nullptr;
  }
  CloseHandle(info.hThread);
  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->impl_->process = info.hProcess;
  ChildProcess* self = child.get();
  child->impl_->stdout_reader =
      std::thread([self, out_read] { read_all(out_read, self->stdout_); });
  child->impl_->stderr_reader =
      std::thread([self, err_read] { read_all(err_read, self->stderr_); });
  return child;
}

// Returns nothing if the child is still running after the timeout; a timeout of 0 just polls.
std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (impl_->exit_code) return impl_->exit_code;
  if (WaitForSingleObject(impl_->process, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) {
    return std::nullopt;
  }
  DWORD code = 0;
  GetExitCodeProcess(impl_->process, &code);
  impl_->exit_code = static_cast<int>(code);
  return impl_->exit_code;
}

void ChildProcess::kill() {
  if (impl_->exit_code || impl_->process == nullptr) return;
  TerminateProcess(impl_->process, 137);
  // Waiting here stores the exit code, so a second kill, such as the destructor's, does nothing.
  wait(std::chrono::milliseconds(10000));
}

ChildProcess::~ChildProcess() {
  // The order matters: the readers finish only when the write ends close, so joining before the
  // child has ended could block.
  kill();
  if (impl_->stdout_reader.joinable()) impl_->stdout_reader.join();
  if (impl_->stderr_reader.joinable()) impl_->stderr_reader.join();
  if (impl_->process != nullptr) CloseHandle(impl_->process);
}

}  // namespace standin_testing
