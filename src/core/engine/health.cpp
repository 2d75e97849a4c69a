/*
 * Polls the local controller: each round sleeps on the services' clock, then sends one blocking
 * request from the blocking pool, so the waiting coroutine holds no worker.
 */
#include "core/engine/health.h"

#include <memory>

#include "platform/http_client.h"
#include "runtime/services.h"

namespace core::health {

base::runtime::Task<bool> check_clash_api(base::AppHandle app,
                                          std::shared_ptr<const sidecar::SidecarLock> lock,
                                          sidecar::EngineTimings timings) {
  const base::Services& services = app.services();
  // Copied once, so a secret set during the wait goes unseen, unlike a changed port.
  const std::string secret = lock->CLASH_API_SECRET.get();
  for (int attempt = 0; attempt < timings.controller_attempts; ++attempt) {
    base::runtime::Task<bool> pause = services.clock().wait_for(timings.controller_interval);
    (void)co_await std::move(pause);
    const std::uint16_t port = lock->CLASH_API_PORT;
    // The borrowed locals live in this coroutine's frame, which outlasts the awaited call.
    Result<int> status = co_await services.runtime().run_blocking([&services, port, &timings,
                                                                   &secret]() -> Result<int> {
      Result<std::unique_ptr<platform::HttpClient>> client = services.make_http_client();
      if (!client) return client.error();
      return sidecar::controller_status(**client, port, timings.controller_request_timeout, secret);
    });
    // A failed client or request only uses up this attempt; 204 passes, 301 does not.
    if (status && *status >= 200 && *status <= 299) co_return true;
  }
  co_return false;
}

}  // namespace core::health
