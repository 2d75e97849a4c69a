/*
 * Compares the public address seen through the local SOCKS port with the one seen directly to tell
 * whether traffic takes the tunnel. The task waits on its ticket, builds one HTTP client per route
 * and runs fetch_ip on both routes as blocking work until each has an address or the attempts run
 * out. decide then turns the two answers into a verdict, which is logged and, for a leak, emitted
 * as an event. The ticket is shared with whoever ends the connection, so the task asks it again
 * after every wait before going on.
 */
#include "core/tunnel/tunnel_check.h"

#include <fmt/format.h>

#include "base/ip_address.h"
#include "base/utf8.h"
#include "config/app_config.h"
#include "runtime/services.h"

namespace core::tunnel_check {
namespace {

constexpr std::string_view LOG_TARGET = "tessal_lib::core::tunnel_check";
// Longer than any address text: an error page is not read whole.
constexpr std::size_t MAX_BODY = 256;

std::string_view trim(std::string_view text) {
  constexpr std::string_view SPACE = " \t\r\n\f\v";
  const std::size_t start = text.find_first_not_of(SPACE);
  // Text of blanks only has no start; substr would throw on npos.
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(SPACE) - start + 1);
}

}  // namespace

// Endpoints are tried in list order, each with a copy of the prototype, so timeout and proxy
// settings carry over and only the URL changes. A failure of one just moves on to the next, and an
// empty list gives nothing.
std::optional<std::string> fetch_ip(platform::HttpClient& client,
                                    const platform::HttpRequest& prototype,
                                    const std::vector<std::string>& urls) {
  for (const std::string& url : urls) {
    platform::HttpRequest request = prototype;
    request.url = url;
    // Fresh for each endpoint, so nothing of a rejected answer reaches the next; without a
    // response head the status stays unsuccessful.
    bool success_status = false;
    std::string body;
    Result<void> sent = client.send(
        request,
        [&](const platform::HttpResponseHead& head) -> Result<platform::BodyAction> {
          // Only a successful answer names the caller's address; an error
          // page or a captive portal's redirect does not.
          success_status = head.status_code >= 200 && head.status_code <= 299;
          return success_status ? platform::BodyAction::Read : platform::BodyAction::Skip;
        },
        [&](std::string_view chunk) -> Result<void> {
          // The size is tested after the append, so the body can pass the limit by up to one chunk
          // before the error is returned.
          body.append(chunk);
          if (body.size() > MAX_BODY) return Error{"answer too long for an address"};
          return {};
        });
    // Both are needed: a request can go through and still carry an error status, whose body was
    // skipped.
    if (!sent || !success_status) continue;
    std::string text = base::utf8::to_lossy(body);
    // The byte order mark has to go before the trim, which does not count it as blank and would
    // stop in front of it.
    if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
    std::string_view address = trim(text);
    // At most 49 characters reach the parser; a longer body is turned down by its length alone.
    if (address.empty() || address.size() >= 50 || !base::ip::parse(address)) continue;
    return std::string(address);
  }
  return std::nullopt;
}

// The cases are ordered so that each dereference below is reached only with its value present.
// Only the last return sets `leak`, and both addresses are known there; the event in checking
// relies on that.
Verdict decide(const std::optional<std::string>& proxied, const std::optional<std::string>& direct,
               bool tun_mode) {
  using base::log::Level;
  if (!proxied && !direct) {
    return {Level::Error,
            "[tunnel-check] FAILED: both proxied and direct IP fetch failed. The tunnel is not "
            "passing traffic — sing-box likely cannot reach its upstream (DNS resolution loop, "
            "blocked SNI, or unreachable host).",
            false};
  }
  if (!proxied) {
    return {Level::Error,
            fmt::format("[tunnel-check] FAILED via proxy: direct IP={} but proxied fetch failed. "
                        "Tunnel outbound is broken.",
                        *direct),
            false};
  }
  if (!direct) {
    return {Level::Warn,
            fmt::format("[tunnel-check] Proxied IP={} but direct fetch failed. Cannot confirm "
                        "leak detection (no direct baseline).",
                        *proxied),
            false};
  }
  const bool same = *proxied == *direct;
  if (same == tun_mode) return {Level::Info, "", false};
  return {Level::Warn,
          fmt::format("[tunnel-check] LEAK DETECTED (tun_mode={}): proxied IP={}, direct IP={}. "
                      "Traffic is NOT going through the tunnel as expected.",
                      tun_mode, *proxied, *direct),
          true};
}

// The flag is set and the list taken under one lock, so a concurrent wait either sees the flag or
// is in the list taken here. A second call finds the list empty and does nothing more.
void CheckTicket::end() {
  std::vector<std::shared_ptr<Ended>> waits;
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    waits.swap(waits_);
  }
  // Completed outside the lock, so that nothing run by it meets mutex_ still held by this thread.
  for (const std::shared_ptr<Ended>& wait : waits) wait->complete({});
}

bool CheckTicket::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

// Races the clock against a one-shot that end() completes. The ticket is read again after the
// suspension, so the caller must keep it alive until the wait returns.
base::runtime::Task<bool> CheckTicket::wait(base::runtime::Clock& clock,
                                            base::runtime::Clock::Duration duration) {
  auto ending = std::make_shared<Ended>(asio::error::operation_aborted);
  {
    std::lock_guard lock(mutex_);
    // Checked under the same lock as the push below; otherwise an end() in between would be missed
    // and the sleep would run its full length.
    if (ended_) co_return false;
    // Waits that ended are dropped as the next one comes.
    std::erase_if(waits_, [](const std::shared_ptr<Ended>& wait) { return wait->is_done(); });
    waits_.push_back(ending);
  }
  base::runtime::Task<bool> sleeping = clock.wait_for(duration);
  // as_tuple delivers the error code as a value instead of throwing it.
  auto ended = ending->async_wait(
      asio::experimental::as_tuple(asio::use_awaitable_t<base::runtime::Executor>()));
  auto race = base::runtime::first_of(std::move(sleeping), std::move(ended));
  auto first = co_await std::move(race);
  // Index 0 is the sleep, and the index test keeps std::get from being asked for the other result.
  // The last look at the ticket catches an end that came just as the sleep finished.
  co_return first.index() == 0 && std::get<0>(first) && !this->ended();
}

namespace {

// The check's task. It holds its application weakly and looks it up only
// between its waits: a check still waiting keeps nothing of the application
// alive, and the ticket's end (the connection's, or its owner's going) frees
// its wait.
base::runtime::Task<void> checking(base::AppHandle::Weak weak, base::runtime::Runtime& runtime,
                                   std::uint16_t socks_port, bool tun_mode, CheckOptions options,
                                   std::shared_ptr<CheckTicket> ticket) {
  // A check without a ticket gets a private one, so the code below needs no null case; nobody else
  // can end that one.
  if (!ticket) ticket = std::make_shared<CheckTicket>();
  // The connection it was started for is over: a verdict now would judge
  // whatever holds its port.
  auto over = [&] {
    if (!ticket->ended()) return false;
    base::log::debug(LOG_TARGET, "[tunnel-check] its connection ended; the check stops");
    return true;
  };
  // The wait's answer is not used; over() asks the ticket itself and writes the debug line.
  base::runtime::Task<bool> first = ticket->wait(runtime.clock(), options.first_wait);
  co_await std::move(first);
  if (over()) co_return;
  // Declared outside the block because the fetches need them after the application handle has been
  // let go.
  std::unique_ptr<platform::HttpClient> proxied_client;
  std::unique_ptr<platform::HttpClient> direct_client;
  std::vector<std::string> urls;
  {
    // The strong handle lives only to the end of this block, which has no co_await, and the
    // services reference is used only while it is held.
    const std::optional<base::AppHandle> app = weak.lock();
    if (!app) co_return;
    const base::Services& services = app->services();
    Result<std::unique_ptr<platform::HttpClient>> proxied = services.make_http_client();
    if (!proxied) {
      base::log::warn(LOG_TARGET, "[tunnel-check] Failed to build proxied client: {}",
                      proxied.error().message);
      co_return;
    }
    Result<std::unique_ptr<platform::HttpClient>> direct = services.make_http_client();
    if (!direct) {
      base::log::warn(LOG_TARGET, "[tunnel-check] Failed to build direct client: {}",
                      direct.error().message);
      co_return;
    }
    proxied_client = std::move(*proxied);
    direct_client = std::move(*direct);
    // Addresses set by the services win, and the settings are then not read at all.
    if (services.leak_check_urls()) {
      urls = *services.leak_check_urls();
    } else {
      // A settings file that cannot be read leaves the built-in addresses.
      Result<config::app_config::AppConfig> settings = config::app_config::get_config(*app);
      urls = settings ? settings->leak_check_urls : config::app_config::default_leak_check_urls();
    }
  }
  platform::HttpRequest direct_request;
  direct_request.timeout = options.request_timeout;
  direct_request.proxy_mode = platform::ProxyMode::None;
  platform::HttpRequest proxied_request = direct_request;
  proxied_request.proxy_mode = platform::ProxyMode::Explicit;
  // With socks5h the proxy resolves the host name, so the lookup takes the tunnel's way too.
  proxied_request.proxy_url = "socks5h://127.0.0.1:" + std::to_string(socks_port);

  std::optional<std::string> proxied;
  std::optional<std::string> direct;
  // Three attempts make at most two pauses. With `attempts` at 0 the loop is skipped and the
  // verdict is that both fetches failed.
  for (int attempt = 1; attempt <= options.attempts; ++attempt) {
    if (!proxied) {
      // fetch_ip blocks, so it runs off the coroutine. The lambda may capture by reference because
      // this frame stays suspended until the result is in.
      auto fetching =
          runtime.run_blocking([&] { return fetch_ip(*proxied_client, proxied_request, urls); });
      proxied = co_await std::move(fetching);
      if (over()) co_return;
    }
    if (!direct) {
      auto fetching =
          runtime.run_blocking([&] { return fetch_ip(*direct_client, direct_request, urls); });
      direct = co_await std::move(fetching);
      if (over()) co_return;
    }
    if (proxied && direct) break;
    if (attempt < options.attempts) {
      base::runtime::Task<bool> pause = ticket->wait(runtime.clock(), options.between_attempts);
      co_await std::move(pause);
      if (over()) co_return;
    }
  }
  Verdict verdict = decide(proxied, direct, tun_mode);
  if (verdict.line.empty()) co_return;
  base::log::write(verdict.level, LOG_TARGET, verdict.line);
  if (verdict.leak) {
    // The application is looked up anew, as it may have gone during the fetches; the log line is
    // written either way.
    if (const std::optional<base::AppHandle> app = weak.lock()) {
      (void)app->emit(LEAK_EVENT, TunnelLeak{tun_mode, *proxied, *direct});
    }
  }
}

}  // namespace

// Not a coroutine itself: `app` is read only during this call and need not outlive it. The runtime
// is passed on by reference and must outlive the task.
base::runtime::Task<void> run_check(const base::AppHandle& app, std::uint16_t socks_port,
                                    bool tun_mode, CheckOptions options,
                                    std::shared_ptr<CheckTicket> ticket) {
  return checking(app.weak(), app.services().runtime(), socks_port, tun_mode, options,
                  std::move(ticket));
}

// Nobody awaits the spawned task, so the ticket is the caller's means of stopping it early.
void start_check(const base::AppHandle& app, std::uint16_t socks_port, bool tun_mode,
                 CheckOptions options, std::shared_ptr<CheckTicket> ticket) {
  app.services().runtime().spawn(run_check(app, socks_port, tun_mode, options, std::move(ticket)),
                                 std::string(LOG_TARGET), "[tunnel-check]");
}

}  // namespace core::tunnel_check
