#include "platform/single_instance.h"

#include <windows.h>

#include <mutex>
#include <string>
#include <thread>

#include <sddl.h>

#include "platform/os_error.h"

namespace platform {
namespace {

std::wstring global_name(std::string_view name, std::wstring_view suffix = L"") {
  std::wstring wide = L"Global\\";
  for (char c : name) wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
  wide += suffix;
  return wide;
}

constexpr std::wstring_view ACTIVATE_SUFFIX = L"-activate";

// The activation event: system and administrators own it, and any signed-in
// user may set it, so that a start without elevation reaches an elevated
// first instance.
HANDLE create_activate_event(std::string_view name) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
          L"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x00100002;;;AU)", SDDL_REVISION_1, &descriptor,
          nullptr)) {
    descriptor = nullptr;
  }
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
  HANDLE event = CreateEventW(descriptor != nullptr ? &attributes : nullptr, FALSE, FALSE,
                              global_name(name, ACTIVATE_SUFFIX).c_str());
  if (descriptor != nullptr) LocalFree(descriptor);
  return event;
}

// Holds the mutex for the rest of the process; the system releases it when the
// process ends, or when the guard is dropped earlier. Waits for later starts'
// requests on the activation event meanwhile.
class MutexGuard : public InstanceGuard {
 public:
  MutexGuard(HANDLE mutex, std::string_view name)
      : mutex_(mutex),
        activate_(create_activate_event(name)),
        stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    // Without the events the guard still works, without activation.
    if (activate_ != nullptr && stop_ != nullptr) waiter_ = std::thread([this] { serve(); });
  }

  ~MutexGuard() override {
    if (waiter_.joinable()) {
      SetEvent(stop_);
      waiter_.join();
    }
    if (activate_ != nullptr) CloseHandle(activate_);
    if (stop_ != nullptr) CloseHandle(stop_);
    ReleaseMutex(mutex_);
    CloseHandle(mutex_);
  }

  void on_activate(std::function<void()> handler) override {
    std::lock_guard lock(handler_mutex_);
    handler_ = std::move(handler);
  }

 private:
  void serve() {
    const HANDLE events[2] = {stop_, activate_};
    while (WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
      std::lock_guard lock(handler_mutex_);
      if (handler_) handler_();
    }
  }

  HANDLE mutex_;
  HANDLE activate_;
  HANDLE stop_;
  std::thread waiter_;
  std::mutex handler_mutex_;
  std::function<void()> handler_;
};

}  // namespace

Result<InstanceCheck> acquire_single_instance(std::string_view name) {
  HANDLE mutex = CreateMutexW(nullptr, TRUE, global_name(name).c_str());
  if (mutex == nullptr) {
    // The mutex exists and refuses this process: an elevated first instance
    // made it (TUN mode), or another user's, and its activation event lets
    // any user reach it.
    if (GetLastError() == ERROR_ACCESS_DENIED) return InstanceCheck{.guard = {}, .refused = true};
    return Error{"Failed to create mutex: " + last_error_text()};
  }
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    return InstanceCheck{};
  }
  return InstanceCheck{.guard = std::make_unique<MutexGuard>(mutex, name), .refused = false};
}

Result<void> activate_running_instance(std::string_view name) {
  HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, global_name(name, ACTIVATE_SUFFIX).c_str());
  if (event == nullptr) return Error{last_error_message("reaching the running instance")};
  // This start is in the foreground (the user just started it): it lets the
  // running instance bring its window to the front.
  AllowSetForegroundWindow(ASFW_ANY);
  const BOOL set = SetEvent(event);
  CloseHandle(event);
  if (!set) return Error{last_error_message("asking the running instance to show itself")};
  return {};
}

}  // namespace platform
