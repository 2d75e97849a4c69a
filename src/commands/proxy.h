#pragma once

// The managed owner of the system proxy, ProxyState, and the proxy commands.
// At most one ProxyManager exists at a time; the connect flow installs one in
// proxy mode, disconnect, the command clear_system_proxy and quit take it out
// and give the user's setting back. The state's lock is held across the
// registry work, so system proxy changes never overlap. Any thread.

#include <cstdint>
#include <filesystem>
#include <memory>

#include "base/app_handle.h"
#include "base/poison_lock.h"
#include "base/result.h"
#include "proxy/proxy.h"

namespace commands::proxy {

class ProxyState {
 public:
  // Runs `body` with the held manager (possibly null) under the lock. A
  // poisoned lock answers "Lock poisoned: poisoned lock: another task failed
  // inside"; an exception escaping `body` poisons it.
  template <class Body>
  auto with(Body&& body) {
    return lock_.run([&] { return body(manager_); });
  }

  bool is_poisoned() const { return lock_.is_poisoned(); }

 private:
  base::PoisonLock lock_ = base::PoisonLock::with_prefix("Lock poisoned: ");
  std::unique_ptr<::proxy::ProxyManager> manager_;
};

// Installs a manager for the proxy port P in `state`: a manager still held is
// taken out and gives its setting back first; then the new one saves the
// current values and writes the loopback ones. On a failure the new manager
// gives back what it saved and the state stays empty.
Result<void> install_proxy_manager(ProxyState& state, platform::InternetSettingsStore& store,
                                   const std::filesystem::path& data_dir, std::uint16_t proxy_port,
                                   std::shared_ptr<const void> keep_alive = nullptr);
// The same with the application's system proxy store and data directory.
Result<void> install_proxy_manager(const base::AppHandle& app, ProxyState& state,
                                   std::uint16_t proxy_port);

// Takes the held manager out and gives the user's setting back. Without one:
// "No active proxy manager to clear". A failed restore returns the system
// proxy's text and leaves the manager held, so a later clear or the drop at
// exit tries again.
Result<void> restore_proxy(ProxyState& state);

// Command set_system_proxy: install_proxy_manager for `proxy_port`.
Result<void> set_system_proxy(const base::AppHandle& app, ProxyState& state,
                              std::uint16_t proxy_port);
// Command clear_system_proxy: restore_proxy.
Result<void> clear_system_proxy(ProxyState& state);
// Command check_proxy_conflict: whether the system proxy switch is on, whoever
// set it.
Result<bool> check_proxy_conflict(const base::AppHandle& app);

}  // namespace commands::proxy
