/*
 * Puts the loopback proxy in place for one connection and gives the user's setting back through
 * proxy::windows. The member saved_ links the steps: set_system_proxy fills it before writing to
 * the key, and clear_system_proxy and the destructor do nothing while it is empty. A successful
 * clear empties it, which keeps the destructor from restoring a second time.
 */
#include "proxy/proxy.h"

#include "base/log.h"
#include "core/app_handle.h"
#include "proxy/windows.h"

namespace proxy {
namespace {

constexpr std::string_view LOG_TARGET = "tessal_lib::proxy";
constexpr std::string_view LOOPBACK_HOST = "127.0.0.1";

}  // namespace

void emit_system_proxy_error() {
  std::optional<base::AppHandle> handle = core::app_handle::try_get();
  if (!handle) return;
  (void)handle->emit(SYSTEM_PROXY_ERROR_EVENT, nullptr);  // the page may be gone; nothing to do
}

ProxyManager::ProxyManager(platform::InternetSettingsStore& store, std::filesystem::path data_dir,
                           std::uint16_t proxy_port, std::shared_ptr<const void> keep_alive)
    : store_(store),
      data_dir_(std::move(data_dir)),
      socks_port_(proxy_port),
      http_port_(static_cast<std::uint16_t>(proxy_port + 1)),
      keep_alive_(std::move(keep_alive)) {}

ProxyManager::~ProxyManager() {
  if (!saved_) return;
  // A destructor has no caller to hand the error to, so the log is where a failed restore shows.
  Result<void> restored = windows::clear_proxy(store_, data_dir_, saved_);
  if (!restored) {
    base::log::error(LOG_TARGET, "Failed to clear system proxy on drop: {}",
                     restored.error().message);
  }
}

Result<void> ProxyManager::set_system_proxy() {
  Result<SavedProxyValues> saved = windows::save_proxy(store_, data_dir_);
  if (!saved) {
    emit_system_proxy_error();
    return saved.error();
  }
  // Kept before set_proxy runs, because that call can fail after writing the switch.
  saved_ = std::move(*saved);
  Result<void> set = windows::set_proxy(store_, LOOPBACK_HOST, http_port_, socks_port_);
  if (!set) {
    emit_system_proxy_error();
    return set.error();
  }
  return {};
}

Result<void> ProxyManager::clear_system_proxy() {
  if (!saved_) return {};
  Result<void> restored = windows::clear_proxy(store_, data_dir_, saved_);
  if (!restored) return restored.error();
  saved_.reset();
  return {};
}

}  // namespace proxy
