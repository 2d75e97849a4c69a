/*
 * Times one HTTP request, redirects included, up to its final response head through a SOCKS5 proxy
 * on this machine. The coroutine packs the work into a job, hands it to the pool for blocking work
 * and awaits the result. The job loops over the hops with one client, one start time and one time
 * limit. Each hop pins its host and sends a request, then moves on to the next target, fails, or
 * returns the elapsed milliseconds.
 */
#include "server/url_test.h"

#include <chrono>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/url.h"
#include "platform/http_client.h"
#include "runtime/host_pin.h"

namespace server::url_test {

namespace {

// Counts redirects, not requests: hops 0 to 10 make up to 11 requests. A redirect at hop 10 is not
// followed and ends as an error such as "HTTP 302".
constexpr int MAX_REDIRECTS = 10;

// Filled by the head callback while send runs and read after it returns. A fresh one per hop keeps
// an earlier status or location out of the next decision.
struct Exchange {
  Result<void> sent;
  bool head_seen = false;
  int status = 0;
  std::optional<std::string> location;
};

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

base::runtime::Task<Result<std::uint64_t>> url_test(const base::Services& services, std::string url,
                                                    std::uint64_t timeout_ms,
                                                    std::uint16_t proxy_port) {
  const std::string proxy_url = fmt::format("socks5://127.0.0.1:{}", proxy_port);
  base::runtime::Clock& clock = services.clock();
  auto job = [&services, url, proxy_url, timeout_ms, &clock]() -> Result<std::uint64_t> {
    Result<std::unique_ptr<platform::HttpClient>> client = services.make_http_client();
    if (!client) return Error{"Failed to build HTTP client: " + client.error().message};
    const auto start = clock.now();
    const auto limit = std::chrono::milliseconds(timeout_ms);
    std::string target = url;
    for (int hop = 0;; ++hop) {
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start);
      // A limit of 0 fails here before anything is sent, as 0 >= 0. Past this check the remainder
      // is above zero: 1200 of 5000 ms spent leaves 3800.
      if (spent >= limit) {
        return Error{fmt::format("URL test request failed: timed out after {} ms", timeout_ms)};
      }
      platform::HttpRequest request;
      request.url = target;
      request.timeout = limit - spent;
      request.local_address = services.network_policy().local_address;
      request.proxy_mode = platform::ProxyMode::Explicit;
      request.proxy_url = proxy_url;
      // socks5, not socks5h: the name is resolved here, by the one resolver.
      Result<platform::HostPin> pin =
          base::pin_url_host(services, target, std::chrono::steady_clock::now() + request.timeout);
      if (!pin) return Error{"URL test request failed: " + pin.error().message};
      request.pins.push_back(std::move(*pin));
      Exchange exchange;
      exchange.sent = (*client)->send(
          request,
          [&exchange](const platform::HttpResponseHead& head) -> Result<platform::BodyAction> {
            exchange.head_seen = true;
            exchange.status = head.status_code;
            exchange.location = head.header("Location");
            return platform::BodyAction::Skip;
          },
          [](std::string_view) -> Result<void> { return {}; });
      const auto elapsed = clock.now() - start;
      // Once a head has arrived, a later send error is ignored, because the head is all that is
      // measured.
      if (!exchange.sent && !exchange.head_seen) {
        return Error{"URL test request failed: " + exchange.sent.error().message};
      }
      if (is_redirect(exchange.status) && exchange.location && hop < MAX_REDIRECTS) {
        Result<base::url::Url> base_url = base::url::parse(target);
        Result<base::url::Url> next =
            base_url ? base::url::parse(*exchange.location, &*base_url) : base_url;
        if (!next) return Error{"URL test request failed: bad redirect: " + next.error().message};
        target = next->href;
        continue;
      }
      if (exchange.status < 200 || exchange.status > 299) {
        return Error{"HTTP " + platform::status_with_phrase(exchange.status)};
      }
      return static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    }
  };
  base::runtime::Task<Result<std::uint64_t>> running =
      services.runtime().run_blocking(std::move(job));
  co_return co_await std::move(running);
}

}  // namespace server::url_test
