#include "commands/proxy.h"

#include "config/storage.h"
#include "proxy/windows.h"
#include "runtime/services.h"

namespace commands::proxy {

using ::proxy::ProxyManager;

Result<void> install_proxy_manager(ProxyState& state, platform::InternetSettingsStore& store,
                                   const std::filesystem::path& data_dir, std::uint16_t proxy_port,
                                   std::shared_ptr<const void> keep_alive) {
  return state.with([&](std::unique_ptr<ProxyManager>& held) -> Result<void> {
    // The old manager's values go back before the new one reads them, so the
    // next restore gives back the setting from before the first connect. When
    // they cannot, the old manager stays with them: a new one would save the
    // loopback values as the user's own.
    if (held) {
      if (Result<void> restored = held->clear_system_proxy(); !restored) {
        ::proxy::emit_system_proxy_error();
        return restored.error();
      }
      held.reset();
    }
    auto manager =
        std::make_unique<ProxyManager>(store, data_dir, proxy_port, std::move(keep_alive));
    Result<void> set = manager->set_system_proxy();
    if (!set) return set.error();  // the new manager's drop gives back what it saved
    held = std::move(manager);
    return {};
  });
}

Result<void> install_proxy_manager(const base::AppHandle& app, ProxyState& state,
                                   std::uint16_t proxy_port) {
  Result<std::filesystem::path> dir = config::storage::ensure_data_dir(app);
  if (!dir) return dir.error();
  return install_proxy_manager(state, app.services().proxy_settings(), *dir, proxy_port,
                               app.shared_services());
}

Result<void> restore_proxy(ProxyState& state) {
  return state.with([](std::unique_ptr<ProxyManager>& held) -> Result<void> {
    if (!held) return Error{"No active proxy manager to clear", ErrorKind::Absent};
    Result<void> restored = held->clear_system_proxy();
    if (!restored) return restored.error();
    held.reset();
    return {};
  });
}

Result<void> set_system_proxy(const base::AppHandle& app, ProxyState& state,
                              std::uint16_t proxy_port) {
  return install_proxy_manager(app, state, proxy_port);
}

Result<void> clear_system_proxy(ProxyState& state) { return restore_proxy(state); }

Result<bool> check_proxy_conflict(const base::AppHandle& app) {
  return ::proxy::windows::is_proxy_manual(app.services().proxy_settings());
}

}  // namespace commands::proxy
