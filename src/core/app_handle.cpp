#include "core/app_handle.h"

#include <atomic>
#include <mutex>

namespace core::app_handle {
namespace {

std::once_flag APP_HANDLE_ONCE;
// Written once inside call_once, which also orders it before every later read
// that observes SET.
base::AppHandle::Weak APP_HANDLE;
std::atomic<bool> SET{false};

}  // namespace

void set(const base::AppHandle& handle) {
  std::call_once(APP_HANDLE_ONCE, [&] {
    APP_HANDLE = handle.weak();
    SET.store(true, std::memory_order_release);
  });
}

std::optional<base::AppHandle> try_get() {
  if (!SET.load(std::memory_order_acquire)) return std::nullopt;
  return APP_HANDLE.lock();
}

}  // namespace core::app_handle
