/*
 * Polls the engine's controller after a start until it answers /configs with a 2xx, the engine is
 * reported as ended, or the attempts run out. The pauses between polls start short and double up
 * to a fixed interval, which finds a quick start early without hammering a slow one. The same
 * pause length decides how loudly a failed attempt is logged.
 */
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "core/engine/sidecar.h"
#include "core/engine/sidecar_internal.h"
#include "platform/http_client.h"
#include "runtime/services.h"

namespace core::sidecar {
namespace {

constexpr const char* NO_ANSWER = "sing-box did not respond at /configs";
using base::runtime::Task;

}  // namespace

// Attempts count from 1. With a first wait of 100 ms and an interval of 1000 ms, attempts 1 to 5
// wait 100, 200, 400, 800 and 1000 ms, and later ones stay at 1000. The loop stops at the
// interval, so a high attempt number cannot overflow the doubling.
std::chrono::milliseconds health_check_wait(const EngineTimings& timings, int attempt) {
  std::chrono::milliseconds wait = std::min(timings.health_first_wait, timings.health_interval);
  for (int n = 1; n < attempt && wait < timings.health_interval; ++n) {
    wait = std::min(wait * 2, timings.health_interval);
  }
  return wait;
}

Task<Result<void>> SidecarManager::wait_for_health_check(
    base::AppHandle app, std::shared_ptr<const SidecarLock> lock, EngineTimings timings,
    std::string secret, std::function<std::optional<std::string>()> ended) {
  const base::Services& services = app.services();
  Result<std::unique_ptr<platform::HttpClient>> made = services.make_http_client();
  if (!made) co_return SidecarError::http(made.error().message);
  std::shared_ptr<platform::HttpClient> client = std::move(*made);
  struct Attempt {
    Result<int> status;
    bool answered = false;
    std::optional<std::string> ended;
  };
  for (int attempt = 1; attempt <= timings.health_attempts; ++attempt) {
    const std::chrono::milliseconds wait = health_check_wait(timings, attempt);
    // Failures while the pauses are still growing are expected from a starting engine and logged
    // at Debug; once the full interval is reached they are warnings.
    const bool early = wait < timings.health_interval;
    Task<bool> pause = services.clock().wait_for(wait);
    (void)co_await std::move(pause);
    // Read again for each attempt, so a port changed in the record meanwhile is used.
    const std::uint16_t port = lock->CLASH_API_PORT;
    Attempt answer =
        co_await services.runtime().run_blocking([&client, port, &timings, &secret, &ended] {
          Attempt made_attempt{
              controller_status(*client, port, timings.health_request_timeout, secret)};
          made_attempt.answered =
              made_attempt.status && *made_attempt.status >= 200 && *made_attempt.status <= 299;
          // Asked only after a failed attempt and on the blocking thread; `ended` may be empty,
          // and then only the attempt count ends the loop.
          if (!made_attempt.answered && ended) made_attempt.ended = ended();
          return made_attempt;
        });
    if (answer.answered) co_return Result<void>{};
    const Result<int>& status = answer.status;
    const base::log::Level level = early ? base::log::Level::Debug : base::log::Level::Warn;
    if (!status) {
      base::log::write(
          level, LOG_TARGET,
          fmt::format("Health check attempt {} failed: {}", attempt, status.error().message));
    } else {
      base::log::write(
          level, LOG_TARGET,
          fmt::format("Health check attempt {} returned status {}", attempt, status_text(*status)));
    }
    // An engine that has ended will not answer any more, so its own reason is returned without
    // using up the remaining attempts.
    if (answer.ended) {
      co_return SidecarError::health_check_failed(static_cast<std::uint32_t>(attempt),
                                                  *answer.ended);
    }
  }
  co_return SidecarError::health_check_failed(static_cast<std::uint32_t>(timings.health_attempts),
                                              NO_ANSWER);
}

}  // namespace core::sidecar
