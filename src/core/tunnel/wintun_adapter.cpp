/*
 * Runs a fixed sequence of Windows tool scripts to remove a leftover tunnel adapter and logs the
 * steps that fail. A probe decides whether anything is done; then the devices are removed and the
 * adapters listed once. After that a loop checks, removes and adds remedies until a check comes
 * back blank or the attempts run out. The scripts run one after another on the calling thread, and
 * the task suspends only between attempts.
 */
#include "core/tunnel/wintun_adapter.h"

#include <string>

#include "base/log.h"
#include "platform/windows_tools.h"
#include "runtime/services.h"

namespace core::wintun_adapter {
namespace {

constexpr std::string_view LOG_TARGET = "tessal_lib::core::wintun_adapter";

namespace tools = platform::windows_tools;

// True for empty text as well, so a check that prints just " \r\n" means the adapter is gone.
bool is_blank(const std::string& text) {
  return text.find_first_not_of(" \t\r\n\f\v") == std::string::npos;
}

}  // namespace

base::runtime::Task<void> remove_wintun_adapter(platform::ToolRunner& runner,
                                                base::runtime::Clock& clock) {
  if (!runner.has_windows_tools()) {
    base::log::debug(LOG_TARGET,
                     "[wintun-cleanup] no Windows tools on this system; no wintun adapter to "
                     "remove");
    co_return;
  }
  const auto started = clock.now();

  // A probe that cannot run, or finds nothing, ends it silently. Output of
  // blank lines only still counts as something found.
  auto probe = runner.run(tools::wintun_probe());
  if (!probe || probe->stdout_text.empty()) co_return;

  if (auto removed = runner.run(tools::wintun_remove_devices()); !removed) {
    base::log::warn(LOG_TARGET, "[wintun-cleanup] pnputil remove failed: {}",
                    removed.error().message);
  }
  // The listing's output is not used; only a failure to run it is logged.
  if (auto listed = runner.run(tools::wintun_list_adapters()); !listed) {
    base::log::warn(LOG_TARGET, "[wintun-cleanup] Could not enumerate adapters: {}",
                    listed.error().message);
  }

  for (int attempt = 1; attempt <= MAX_ATTEMPTS; ++attempt) {
    // A check that cannot run ends the clean-up just as a blank one does, without the final
    // warning.
    auto left = runner.run(tools::wintun_check_adapters());
    if (!left || is_blank(left->stdout_text)) co_return;

    if (auto removed = runner.run(tools::wintun_remove_adapters()); !removed) {
      base::log::warn(LOG_TARGET, "[wintun-cleanup] Remove-NetAdapter failed to spawn: {}",
                      removed.error().message);
    }
    // Later remedies; their outcome shows in the next check.
    if (attempt >= 2) (void)runner.run(tools::wintun_cycle_interface());
    if (attempt >= 3) (void)runner.run(tools::wintun_remove_devices_by_id());
    // No pause follows the last attempt: five attempts make four pauses, 4 x 800 = 3200 ms.
    if (attempt < MAX_ATTEMPTS) co_await clock.wait_for(ATTEMPT_PAUSE);
  }

  // Covers the tool runs as well as the pauses.
  const auto total =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - started).count();
  base::log::warn(LOG_TARGET,
                  "[wintun-cleanup] FAILED to fully remove adapter after {} attempts ({}ms "
                  "total). Next sing-box start will likely fail with 'file already exists'.",
                  MAX_ATTEMPTS, total);
}

// The handle is taken by value, so it stays in this coroutine's frame while the inner task works
// with references obtained through it.
base::runtime::Task<void> remove_wintun_adapter(base::AppHandle app) {
  auto task = remove_wintun_adapter(app.services().tool_runner(), app.services().clock());
  co_await std::move(task);
}

}  // namespace core::wintun_adapter
