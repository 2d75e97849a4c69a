#pragma once

// The leak check that follows every successful connect: the machine's public
// address asked of IP-echo services once through the engine's SOCKS port and
// once directly. In proxy mode the two must differ, in TUN mode they must be
// equal (direct requests enter the tunnel too). The verdict goes to the
// diagnostic log under "[tunnel-check]"; a leak is also announced to the page
// with the event tunnel-leak-detected. The IP-echo addresses are the setting
// leak_check_urls, read when the check starts (the services may set their
// own in its place, as the test services do).

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/app_handle.h"
#include "base/event.h"
#include "base/json_record.h"
#include "base/log.h"
#include "platform/http_client.h"
#include "runtime/runtime.h"

namespace core::tunnel_check {

// What the leak check saw when the public address through the engine was the
// direct one.
struct TunnelLeak {
  bool tun_mode = false;
  std::string proxied_ip;
  std::string direct_ip;

  static constexpr std::string_view JSON_NAME = "TunnelLeak";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::make_tuple(field("tun_mode", &TunnelLeak::tun_mode),
                           field("proxied_ip", &TunnelLeak::proxied_ip),
                           field("direct_ip", &TunnelLeak::direct_ip));
  }
};
inline constexpr base::Event<TunnelLeak> LEAK_EVENT{"tunnel-leak-detected"};

// The address the first usable endpoint reports: a 2xx answer whose body,
// trimmed, reads as an IPv4 or IPv6 address. Nothing when none does. Blocks.
std::optional<std::string> fetch_ip(platform::HttpClient& client,
                                    const platform::HttpRequest& prototype,
                                    const std::vector<std::string>& urls);

struct Verdict {
  base::log::Level level = base::log::Level::Info;
  std::string line;  // empty: nothing to say
  bool leak = false;
};

// What the two answers mean for the mode.
Verdict decide(const std::optional<std::string>& proxied, const std::optional<std::string>& direct,
               bool tun_mode);

struct CheckOptions {
  std::chrono::milliseconds first_wait{2000};
  std::chrono::milliseconds between_attempts{5000};
  std::chrono::milliseconds request_timeout{7000};
  int attempts = 3;
};

// The connection a check belongs to. The connection's end (a disconnect, an
// Error), the next connect or the going of the connection's owner ends it: a
// wait of the check then ends at once, and what a request still under way
// brings is dropped. A waiting check is held by its waits, so a ticket that
// is never ended keeps its check for ever. Thread-safe.
class CheckTicket : public std::enable_shared_from_this<CheckTicket> {
 public:
  void end();
  bool ended() const;
  // Waits `duration` on `clock`; false at once when the ticket has ended or
  // ends meanwhile.
  base::runtime::Task<bool> wait(base::runtime::Clock& clock,
                                 base::runtime::Clock::Duration duration);

 private:
  using Ended = base::runtime::OneShot<std::error_code>;

  mutable std::mutex mutex_;
  bool ended_ = false;
  std::vector<std::shared_ptr<Ended>> waits_;
};

// The check task: waits, asks both ways up to `attempts` times (an address
// once found is not asked again), then logs the verdict. Once `ticket` has
// ended it asks nothing more and says nothing but a debug line. It holds
// `app` weakly: once the application has gone it ends at its next step, and
// a wait of it keeps nothing alive but the ticket, whose end frees it.
base::runtime::Task<void> run_check(const base::AppHandle& app, std::uint16_t socks_port,
                                    bool tun_mode, CheckOptions options,
                                    std::shared_ptr<CheckTicket> ticket = nullptr);

// Starts run_check detached on the application's runtime.
void start_check(const base::AppHandle& app, std::uint16_t socks_port, bool tun_mode,
                 CheckOptions options = {}, std::shared_ptr<CheckTicket> ticket = nullptr);

}  // namespace core::tunnel_check
