#include "core/app_handle.h"

#include <mutex>

namespace core::app_handle {
namespace {

std::mutex SLOT_MUTEX;
base::AppHandle::Weak APP_HANDLE;

}  // namespace

void set(const base::AppHandle& handle) {
  std::lock_guard lock(SLOT_MUTEX);
  if (!APP_HANDLE.lock()) APP_HANDLE = handle.weak();
}

std::optional<base::AppHandle> try_get() {
  std::lock_guard lock(SLOT_MUTEX);
  return APP_HANDLE.lock();
}

}  // namespace core::app_handle
