#include "platform/process.h"

#include <windows.h>
// After windows.h.
#include <algorithm>
#include <atomic>
#include <cwchar>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <shellapi.h>
#include <tlhelp32.h>

#include "platform/command_line.h"
#include "platform/os_error.h"
#include "platform/windows/wide_text.h"

namespace platform {
namespace {

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  ~Handle() { reset(); }
  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  void reset() {
    if (valid()) CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

// The server end of a child's output pipe, opened for overlapped reads: a
// read waits for its data and for a cancel together, and a cancel ends it
// however long a writer keeps the pipe open.
class PipeStream final : public ReadStream {
 public:
  PipeStream(Handle pipe, Handle data_ready, Handle cancelled)
      : pipe_(std::move(pipe)),
        data_ready_(std::move(data_ready)),
        cancelled_(std::move(cancelled)) {}
  Result<std::size_t> read(std::span<char> buffer) override {
    if (WaitForSingleObject(cancelled_.get(), 0) == WAIT_OBJECT_0) return cancelled();
    OVERLAPPED pending{};
    pending.hEvent = data_ready_.get();
    const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), MAXDWORD));
    if (!ReadFile(pipe_.get(), buffer.data(), wanted, nullptr, &pending)) {
      const DWORD error = GetLastError();
      // Every writer closed its end: that is the end of the stream.
      if (error == ERROR_BROKEN_PIPE) return 0;
      if (error != ERROR_IO_PENDING) return Error{last_error_message("reading a child's output")};
      const HANDLE events[] = {data_ready_.get(), cancelled_.get()};
      if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0) {
        CancelIoEx(pipe_.get(), &pending);
      }
    }
    // The read is over (done, failed or cancelled) once this returns.
    DWORD got = 0;
    if (GetOverlappedResult(pipe_.get(), &pending, &got, TRUE)) return got;
    const DWORD error = GetLastError();
    if (error == ERROR_BROKEN_PIPE) return 0;
    if (error == ERROR_OPERATION_ABORTED) return cancelled();
    return Error{"reading a child's output: " + error_text(static_cast<int>(error))};
  }
  void cancel() override { SetEvent(cancelled_.get()); }

 private:
  static Error cancelled() { return Error{std::string(READ_CANCELLED)}; }

  Handle pipe_;
  // Both manual-reset: ReadFile resets the first, nothing resets the second.
  Handle data_ready_;
  Handle cancelled_;
};

class WindowsChild final : public ChildProcess {
 public:
  WindowsChild(Handle process, Handle job, DWORD pid, std::unique_ptr<ReadStream> out,
               std::unique_ptr<ReadStream> err)
      : process_(std::move(process)),
        job_(std::move(job)),
        pid_(pid),
        stdout_(std::move(out)),
        stderr_(std::move(err)) {}

  std::uint32_t pid() const override { return pid_; }

  std::unique_ptr<ReadStream> take_stdout() override {
    std::lock_guard lock(mutex_);
    return std::move(stdout_);
  }
  std::unique_ptr<ReadStream> take_stderr() override {
    std::lock_guard lock(mutex_);
    return std::move(stderr_);
  }

  Result<std::optional<int>> try_wait() override { return wait_for(0); }

  Result<int> wait() override {
    auto code = wait_for(INFINITE);
    if (!code) return code.error();
    return **code;
  }

  Result<std::optional<int>> wait_timeout(std::chrono::milliseconds limit) override {
    const auto count = std::max<std::chrono::milliseconds::rep>(limit.count(), 0);
    // 0xFFFFFFFF itself is INFINITE: longer limits saturate to it.
    return wait_for(static_cast<DWORD>(std::min<std::chrono::milliseconds::rep>(count, INFINITE)));
  }

  Result<void> kill() override {
    if (job_.valid() && !TerminateJobObject(job_.get(), 1)) {
      return Error{last_error_message("TerminateJobObject")};
    }
    if (WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0) return {};
    if (TerminateProcess(process_.get(), 1)) return {};
    const DWORD error = GetLastError();
    // It may have ended between the two calls.
    if (WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0) return {};
    return Error{"TerminateProcess: " + error_text(static_cast<int>(error))};
  }

 private:
  // The handle is signalled when the process has ended; only then is the exit
  // code read, so a process that exits with 259 (STILL_ACTIVE) is not taken
  // for a running one.
  Result<std::optional<int>> wait_for(DWORD milliseconds) {
    const DWORD waited = WaitForSingleObject(process_.get(), milliseconds);
    if (waited == WAIT_TIMEOUT) return std::optional<int>();
    if (waited != WAIT_OBJECT_0) return Error{last_error_message("WaitForSingleObject")};
    DWORD code = 0;
    if (!GetExitCodeProcess(process_.get(), &code)) {
      return Error{last_error_message("GetExitCodeProcess")};
    }
    return std::optional<int>(static_cast<int>(code));
  }

  Handle process_;
  Handle job_;
  const DWORD pid_;
  std::mutex mutex_;
  std::unique_ptr<ReadStream> stdout_;
  std::unique_ptr<ReadStream> stderr_;
};

SECURITY_ATTRIBUTES inheritable() {
  SECURITY_ATTRIBUTES attributes{};
  attributes.nLength = sizeof(attributes);
  attributes.bInheritHandle = TRUE;
  return attributes;
}

// A pipe for one of a child's outputs: the read end stays here, for
// overlapped reads (an anonymous pipe has none); the write end is inheritable,
// for the child. Its name is this process's and a serial of its own.
struct OutputPipe {
  std::unique_ptr<ReadStream> read_end;
  Handle write_end;
};

Result<OutputPipe> open_output_pipe(const std::string& program) {
  static std::atomic<std::uint64_t> serial{0};
  const std::wstring name = L"\\\\.\\pipe\\tessal-output-" +
                            std::to_wstring(GetCurrentProcessId()) + L"-" +
                            std::to_wstring(serial.fetch_add(1));
  // The one instance, never an existing pipe of that name; local clients only.
  Handle server(CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 65536, 0,
      nullptr));
  if (!server.valid()) return Error{last_error_message(program + ": CreateNamedPipeW")};
  SECURITY_ATTRIBUTES attributes = inheritable();
  Handle client(CreateFileW(name.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0, &attributes,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!client.valid()) return Error{last_error_message(program + ": opening its output pipe")};
  Handle data_ready(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Handle cancelled(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!data_ready.valid() || !cancelled.valid()) {
    return Error{last_error_message(program + ": CreateEventW")};
  }
  return OutputPipe{
      std::make_unique<PipeStream>(std::move(server), std::move(data_ready), std::move(cancelled)),
      std::move(client)};
}

// A bare tool name ("cmd", "netstat") is taken from the system folder when it
// is there, before the search CreateProcessW would make through the
// application's and the current folder.
std::wstring system_tool_path(const std::wstring& program) {
  if (program.find_first_of(L"\\/:") != std::wstring::npos) return {};
  wchar_t folder[MAX_PATH];
  const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return {};
  std::wstring candidate = std::wstring(folder, length) + L"\\" + program;
  if (program.find(L'.') == std::wstring::npos) candidate += L".exe";
  const DWORD attributes = GetFileAttributesW(candidate.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) return {};
  return candidate;
}

std::wstring upper(std::wstring text) {
  if (!text.empty()) CharUpperBuffW(text.data(), static_cast<DWORD>(text.size()));
  return text;
}

// This process's environment with `overrides` laid over it, as the sorted,
// double-NUL-terminated block CreateProcessW takes.
std::wstring environment_block(const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::map<std::wstring, std::wstring> entries;  // upper-cased name -> "name=value"
  if (wchar_t* current = GetEnvironmentStringsW(); current != nullptr) {
    for (const wchar_t* entry = current; *entry != L'\0'; entry += wcslen(entry) + 1) {
      const std::wstring text(entry);
      // Names may start with '=' (the per-drive current folders).
      const std::size_t equals = text.find(L'=', 1);
      entries[upper(text.substr(0, equals))] = text;
    }
    FreeEnvironmentStringsW(current);
  }
  for (const auto& [name, value] : overrides) {
    const std::wstring wide_name = wide_text::widen(name);
    entries[upper(wide_name)] = wide_name + L"=" + wide_text::widen(value);
  }
  std::wstring block;
  for (const auto& [key, entry] : entries) {
    block += entry;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

class AttributeList {
 public:
  explicit AttributeList(std::vector<HANDLE>& handles) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!InitializeProcThreadAttributeList(list_, 1, 0, &size)) {
      list_ = nullptr;
      return;
    }
    if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                   handles.size() * sizeof(HANDLE), nullptr, nullptr)) {
      DeleteProcThreadAttributeList(list_);
      list_ = nullptr;
    }
  }
  ~AttributeList() {
    if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

class WindowsLauncher final : public ProcessLauncher {
 public:
  Result<std::unique_ptr<ChildProcess>> launch(const LaunchSpec& spec) override {
    const std::wstring wide_program = spec.program.wstring();
    const std::string program = wide_text::narrow(wide_program.c_str(), wide_program.size());
    if (auto usable = check_child_texts(program, spec.arguments, spec.raw_tail, spec.environment);
        !usable) {
      return usable.error();
    }

    SECURITY_ATTRIBUTES attributes = inheritable();
    Handle null_device(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, &attributes, OPEN_EXISTING,
                                   0, nullptr));
    if (!null_device.valid()) return Error{last_error_message(program + ": opening NUL")};
    std::unique_ptr<ReadStream> out_read, err_read;
    Handle out_write, err_write;
    auto open_pipe = [&](StreamMode mode, std::unique_ptr<ReadStream>& read_end,
                         Handle& write_end) -> Result<void> {
      if (mode == StreamMode::Discard) return {};
      Result<OutputPipe> pipe = open_output_pipe(program);
      if (!pipe) return pipe.error();
      read_end = std::move(pipe->read_end);
      write_end = std::move(pipe->write_end);
      return {};
    };
    if (auto opened = open_pipe(spec.stdout_mode, out_read, out_write); !opened) {
      return opened.error();
    }
    if (auto opened = open_pipe(spec.stderr_mode, err_read, err_write); !opened) {
      return opened.error();
    }

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof(startup);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = null_device.get();
    startup.StartupInfo.hStdOutput = out_write.valid() ? out_write.get() : null_device.get();
    startup.StartupInfo.hStdError = err_write.valid() ? err_write.get() : null_device.get();
    DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
    switch (spec.console) {
      case ConsoleMode::NoWindow:
        flags |= CREATE_NO_WINDOW;
        break;
      case ConsoleMode::HiddenConsoleGroup:
        flags |= CREATE_NEW_CONSOLE | CREATE_NEW_PROCESS_GROUP;
        startup.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
        startup.StartupInfo.wShowWindow = SW_HIDE;
        break;
      case ConsoleMode::Inherit:
        break;
    }
    Handle job;
    if (spec.tree == ProcessTree::Contained) {
      job = Handle(CreateJobObjectW(nullptr, nullptr));
      if (!job.valid()) return Error{last_error_message(program + ": CreateJobObjectW")};
      // The last handle of the job is this child's: when it closes (the
      // handle is dropped, or Tessal ends however it ends) the tree ends too.
      JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
      limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
      if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                   sizeof(limits))) {
        return Error{last_error_message(program + ": SetInformationJobObject")};
      }
      // Assigned before its first instruction runs, so nothing it starts escapes.
      flags |= CREATE_SUSPENDED;
    }

    // Exactly these handles reach the child, whatever else is inheritable here
    // at this moment (another spawn's pipes, for one).
    std::vector<HANDLE> inherited{null_device.get()};
    for (const Handle* end : {&out_write, &err_write}) {
      if (end->valid()) inherited.push_back(end->get());
    }
    AttributeList attribute_list(inherited);
    if (attribute_list.get() == nullptr) {
      return Error{last_error_message(program + ": UpdateProcThreadAttribute")};
    }
    startup.lpAttributeList = attribute_list.get();

    std::wstring command_line =
        wide_text::widen(windows_command_line(program, spec.arguments, spec.raw_tail));
    const std::wstring application = system_tool_path(wide_program);
    std::wstring environment;
    if (!spec.environment.empty()) environment = environment_block(spec.environment);

    PROCESS_INFORMATION info{};
    const BOOL created = CreateProcessW(application.empty() ? nullptr : application.c_str(),
                                        command_line.data(), nullptr, nullptr, TRUE, flags,
                                        environment.empty() ? nullptr : environment.data(), nullptr,
                                        &startup.StartupInfo, &info);
    const DWORD create_error = GetLastError();
    out_write.reset();
    err_write.reset();
    if (!created) return Error{program + ": " + error_text(static_cast<int>(create_error))};
    Handle process(info.hProcess);
    Handle thread(info.hThread);
    if (job.valid()) {
      if (!AssignProcessToJobObject(job.get(), process.get())) {
        const std::string message = last_error_message(program + ": AssignProcessToJobObject");
        TerminateProcess(process.get(), 1);
        return Error{message};
      }
      ResumeThread(thread.get());
    }
    return std::unique_ptr<ChildProcess>(
        std::make_unique<WindowsChild>(std::move(process), std::move(job), info.dwProcessId,
                                       std::move(out_read), std::move(err_read)));
  }
};

}  // namespace

std::unique_ptr<ProcessLauncher> make_process_launcher() {
  return std::make_unique<WindowsLauncher>();
}

std::unique_ptr<ToolRunner> make_tool_runner(ProcessLauncher& launcher) {
  return make_tool_runner(launcher, WindowsTools::Present);
}

ConsoleBreakOutcome send_console_break(std::uint32_t pid) {
  FreeConsole();
  // 0 names no process, and 0xFFFFFFFF would attach to this helper's own
  // parent instead of the target.
  if (pid == 0 || pid == ATTACH_PARENT_PROCESS) return ConsoleBreakOutcome::CannotAttach;
  if (!AttachConsole(pid)) return ConsoleBreakOutcome::CannotAttach;
  // The target leads its own process group, whose id is its pid.
  const BOOL generated = GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, pid);
  FreeConsole();
  return generated ? ConsoleBreakOutcome::Delivered : ConsoleBreakOutcome::CannotGenerate;
}

namespace {

// The long, upper-case form of an existing file's path, for comparing paths
// that may be spelt with short (8.3) names or in another letter case.
std::wstring comparable_path(std::wstring path) {
  const DWORD needed = GetLongPathNameW(path.c_str(), nullptr, 0);
  if (needed > 0) {
    std::wstring long_form(needed, L'\0');
    const DWORD written = GetLongPathNameW(path.c_str(), long_form.data(), needed);
    if (written > 0 && written < needed) {
      long_form.resize(written);
      path = std::move(long_form);
    }
  }
  return upper(std::move(path));
}

}  // namespace

namespace {

// The user a token belongs to, as its SID's bytes; empty when it cannot be read.
std::vector<unsigned char> token_user(HANDLE process) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
  Handle owned(token);
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return {};
  PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  const DWORD length = GetLengthSid(sid);
  const auto* bytes = static_cast<const unsigned char*>(sid);
  return std::vector<unsigned char>(bytes, bytes + length);
}

std::optional<std::uint64_t> creation_time(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return std::nullopt;
  return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

std::optional<std::wstring> image_of(HANDLE process) {
  std::wstring running(32768, L'\0');
  DWORD size = static_cast<DWORD>(running.size());
  if (!QueryFullProcessImageNameW(process, 0, running.data(), &size)) return std::nullopt;
  running.resize(size);
  return running;
}

struct CountedText {
  USHORT length;
  USHORT maximum;
  PWSTR buffer;
};

// The command line through the system's own query for it (class 60, from
// Windows 8.1 on), else read from the process's parameter block (the handle
// then needs PROCESS_QUERY_INFORMATION and PROCESS_VM_READ); nothing when
// neither can be read.
std::optional<std::wstring> command_line_of(HANDLE process) {
  using Query = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
  static const auto query = reinterpret_cast<Query>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
  if (query == nullptr) return std::nullopt;
  std::vector<unsigned char> buffer(65536);
  ULONG size = 0;
  if (query(process, 60, buffer.data(), static_cast<ULONG>(buffer.size()), &size) >= 0) {
    const auto* text = reinterpret_cast<const CountedText*>(buffer.data());
    if (text->buffer == nullptr) return std::wstring();
    return std::wstring(text->buffer, text->length / sizeof(wchar_t));
  }
  // The basic information (class 0) names the process's environment block,
  // whose ProcessParameters hold the command line.
  struct BasicInformation {
    LONG exit_status;
    void* peb;
    ULONG_PTR affinity;
    LONG priority;
    ULONG_PTR pid;
    ULONG_PTR parent;
  } basic{};
  if (query(process, 0, &basic, sizeof(basic), &size) < 0 || basic.peb == nullptr) {
    return std::nullopt;
  }
  constexpr std::size_t PARAMETERS_IN_PEB = sizeof(void*) == 8 ? 0x20 : 0x10;
  constexpr std::size_t COMMAND_LINE_IN_PARAMETERS = sizeof(void*) == 8 ? 0x70 : 0x40;
  void* parameters = nullptr;
  CountedText text{};
  SIZE_T read = 0;
  if (!ReadProcessMemory(process, static_cast<char*>(basic.peb) + PARAMETERS_IN_PEB, &parameters,
                         sizeof(parameters), &read) ||
      parameters == nullptr ||
      !ReadProcessMemory(process, static_cast<char*>(parameters) + COMMAND_LINE_IN_PARAMETERS,
                         &text, sizeof(text), &read)) {
    return std::nullopt;
  }
  std::wstring line(text.length / sizeof(wchar_t), L'\0');
  if (!line.empty() && !ReadProcessMemory(process, text.buffer, line.data(), text.length, &read)) {
    return std::nullopt;
  }
  return line;
}

// The id of the process that started `pid`, as the process list keeps it.
std::optional<DWORD> parent_id_of(DWORD pid) {
  Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.valid()) return std::nullopt;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
       more = Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == pid) return entry.th32ParentProcessID;
  }
  return std::nullopt;
}

Result<ProcessFacts> facts_of(HANDLE process, DWORD pid) {
  const std::string what = "reading process " + std::to_string(pid);
  ProcessFacts facts;
  const std::vector<unsigned char> theirs = token_user(process);
  const std::vector<unsigned char> ours = token_user(GetCurrentProcess());
  if (theirs.empty() || ours.empty()) return Error{what + ": its user cannot be read"};
  facts.same_user = theirs == ours;

  std::optional<std::wstring> line = command_line_of(process);
  if (!line) return Error{what + ": its command line cannot be read"};
  int count = 0;
  LPWSTR* split = line->empty() ? nullptr : CommandLineToArgvW(line->c_str(), &count);
  for (int i = 0; i < count; ++i) {
    facts.arguments.push_back(wide_text::narrow(split[i], std::wcslen(split[i])));
  }
  if (split != nullptr) LocalFree(split);

  const std::optional<std::uint64_t> born = creation_time(process);
  if (std::optional<DWORD> parent_id = parent_id_of(pid); parent_id && born) {
    Handle parent(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *parent_id));
    DWORD exit_code = 0;
    const std::optional<std::uint64_t> parent_born =
        parent.valid() ? creation_time(parent.get()) : std::nullopt;
    // A process started after this one only reuses the id of its real parent.
    if (parent_born && *parent_born <= *born && GetExitCodeProcess(parent.get(), &exit_code) &&
        exit_code == STILL_ACTIVE) {
      if (std::optional<std::wstring> image = image_of(parent.get())) {
        facts.parent_image = std::filesystem::path(*image);
      }
    }
  }
  return facts;
}

}  // namespace

Result<std::optional<ProcessFacts>> read_process_facts(std::uint32_t pid) {
  Handle process(OpenProcess(
      PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ | SYNCHRONIZE,
      FALSE, pid));
  if (!process.valid()) {
    const DWORD code = GetLastError();
    if (code == ERROR_INVALID_PARAMETER) return std::optional<ProcessFacts>();
    return Error{"opening process " + std::to_string(pid) + ": " +
                 error_text(static_cast<int>(code))};
  }
  DWORD exit_code = 0;
  if (GetExitCodeProcess(process.get(), &exit_code) && exit_code != STILL_ACTIVE) {
    return std::optional<ProcessFacts>();
  }
  Result<ProcessFacts> facts = facts_of(process.get(), pid);
  if (!facts) return facts.error();
  return std::optional<ProcessFacts>(std::move(*facts));
}

Result<ImageKill> kill_process_with_image(std::uint32_t pid, const std::filesystem::path& image,
                                          const SpareTest& spare) {
  using Outcome = ImageKill::Outcome;
  const std::string id = std::to_string(pid);
  // The handle holds the process from the check to the kill, so its id cannot
  // be given to another one in between.
  // Reading the facts needs the rights to read its parameter block too.
  const DWORD facts_rights = spare ? PROCESS_QUERY_INFORMATION | PROCESS_VM_READ : 0;
  Handle process(OpenProcess(
      PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE | facts_rights, FALSE,
      pid));
  if (!process.valid()) {
    const DWORD code = GetLastError();
    // No process has that id.
    if (code == ERROR_INVALID_PARAMETER) return ImageKill{};
    return Error{"opening process " + id + ": " + error_text(static_cast<int>(code))};
  }
  DWORD exit_code = 0;
  if (GetExitCodeProcess(process.get(), &exit_code) && exit_code != STILL_ACTIVE) {
    return ImageKill{};
  }
  std::wstring running(32768, L'\0');
  DWORD size = static_cast<DWORD>(running.size());
  if (!QueryFullProcessImageNameW(process.get(), 0, running.data(), &size)) {
    return Error{last_error_message("reading the executable of process " + id)};
  }
  running.resize(size);
  std::error_code ignored;
  std::filesystem::path wanted = std::filesystem::weakly_canonical(image, ignored);
  wanted.make_preferred();
  const std::string running_text = wide_text::narrow(running.c_str(), running.size());
  if (comparable_path(running) != comparable_path(wanted.wstring())) {
    return ImageKill{Outcome::OtherImage, running_text};
  }
  if (spare) {
    Result<ProcessFacts> facts = facts_of(process.get(), pid);
    if (!facts) return facts.error();
    if (std::optional<std::string> reason = spare(*facts)) {
      return ImageKill{Outcome::Spared, running_text, std::move(*reason)};
    }
  }
  if (!TerminateProcess(process.get(), 1)) {
    return Error{last_error_message("killing process " + id)};
  }
  // TerminateProcess only starts the end; the ports are free once it is over.
  WaitForSingleObject(process.get(), 2000);
  return ImageKill{Outcome::Killed, running_text};
}

}  // namespace platform
