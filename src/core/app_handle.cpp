#include "core/app_handle.h"

#include <mutex>

namespace core::app_handle {
namespace {

std::mutex SLOT_MUTEX;
base::AppHandle::Weak APP_HANDLE;

}  // namespace

void set(const base::AppHandle& handle) {
  // Let go of after the lock: the last handle of a going application takes
  // its states with it, and their ends may read the slot.
  std::optional<base::AppHandle> current;
  std::lock_guard lock(SLOT_MUTEX);
  current = APP_HANDLE.lock();
  if (!current) APP_HANDLE = handle.weak();
}

std::optional<base::AppHandle> try_get() {
  std::lock_guard lock(SLOT_MUTEX);
  return APP_HANDLE.lock();
}

}  // namespace core::app_handle
