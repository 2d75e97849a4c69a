#include "platform/single_instance.h"

#include <windows.h>

#include <string>

#include "platform/os_error.h"

namespace platform {
namespace {

// Holds the mutex for the rest of the process; the system releases it when the
// process ends, or when the guard is dropped earlier.
class MutexGuard : public InstanceGuard {
 public:
  explicit MutexGuard(HANDLE mutex) : mutex_(mutex) {}
  ~MutexGuard() override {
    ReleaseMutex(mutex_);
    CloseHandle(mutex_);
  }

 private:
  HANDLE mutex_;
};

}  // namespace

Result<std::unique_ptr<InstanceGuard>> acquire_single_instance(std::string_view name) {
  std::wstring wide = L"Global\\";
  for (char c : name) wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
  HANDLE mutex = CreateMutexW(nullptr, TRUE, wide.c_str());
  if (mutex == nullptr) return Error{"Failed to create mutex: " + last_error_text()};
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    return std::unique_ptr<InstanceGuard>();
  }
  return std::unique_ptr<InstanceGuard>(std::make_unique<MutexGuard>(mutex));
}

}  // namespace platform
