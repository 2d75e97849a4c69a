/*
 * Fetches a small JSON manifest over HTTP and decides whether the version in it is newer than this
 * build. check_for_updates reads the manifest address from the settings, hands the request to a
 * blocking worker and resumes when that job returns a Fetched record. It then sorts failures by
 * how far the exchange got, parses the body, and lets is_newer compare the numbers that
 * version_numbers extracts from each text. Nothing is kept between calls.
 */
#include "commands/update.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "config/app_config.h"
#include "platform/http_client.h"
#include "runtime/services.h"
#include "subscription/fetcher.h"

namespace commands::update {

namespace {

// A manifest is a few bytes; anything far larger is not one.
constexpr std::size_t MAX_MANIFEST_BYTES = 64 * 1024;
constexpr std::size_t MAX_VERSION_LENGTH = 64;

// An optional "+" and one or more digits, at most 4294967295.
std::optional<std::uint32_t> parse_piece(std::string_view piece) {
  // std::from_chars accepts no leading plus, so one is removed here; "++1" still fails because the
  // second stays.
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  std::uint32_t value = 0;
  auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  // The end pointer must reach the end of the piece: "0-beta" parses a 0 but stops at the dash, so
  // the whole piece is refused instead of counting as 0.
  if (ec != std::errc() || ptr != piece.data() + piece.size()) return std::nullopt;
  return value;
}

Result<std::vector<std::uint32_t>> version_numbers(std::string_view text) {
  std::string_view rest = text;
  while (!rest.empty() && rest.front() == 'v') rest.remove_prefix(1);
  std::vector<std::uint32_t> numbers;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = rest.find('.', start);
    const std::string_view piece =
        rest.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // A refused piece leaves no gap, so later numbers move up a place: "1.x.3" gives {1, 3} and
    // "0.3.0-beta" gives {0, 3}.
    if (std::optional<std::uint32_t> value = parse_piece(piece)) numbers.push_back(*value);
    if (dot == std::string_view::npos) break;
    // After a trailing dot, start equals the size, which substr allows; the last piece is then
    // empty and skipped, so "1." gives {1}.
    start = dot + 1;
  }
  if (numbers.empty()) return Error{fmt::format("Invalid version: {}", text)};
  return numbers;
}

// Keeps the outcome of the transfer apart from how far it got, so the caller can tell a failure
// before the response head from one in the body.
struct Fetched {
  Result<void> sent;
  bool head_seen = false;
  int status = 0;
  std::string body;
};

}  // namespace

// latest is parsed first, so its error is the one returned when neither text holds a number.
Result<bool> is_newer(std::string_view latest, std::string_view current) {
  Result<std::vector<std::uint32_t>> a = version_numbers(latest);
  if (!a) return a.error();
  Result<std::vector<std::uint32_t>> b = version_numbers(current);
  if (!b) return b.error();
  const std::size_t length = std::max(a->size(), b->size());
  for (std::size_t i = 0; i < length; ++i) {
    const std::uint32_t x = i < a->size() ? (*a)[i] : 0;
    const std::uint32_t y = i < b->size() ? (*b)[i] : 0;
    // The first differing place decides, by number and not by text: "0.10.0" against "0.2.0" is
    // settled by 10 > 2.
    if (x != y) return x > y;
  }
  return false;
}

base::runtime::Task<Result<std::optional<UpdateInfo>>> check_for_updates(base::AppHandle app) {
  Result<config::app_config::AppConfig> config = config::app_config::get_config(app);
  // Settings that cannot be read do not stop the check; it falls back to the default address.
  const std::string url =
      config ? config->update_manifest_url : config::app_config::default_update_manifest_url();
  const base::Services& services = app.services();
  // The job holds its own copy of url, but services only by reference, so the services must
  // outlive it.
  auto job = [&services, url]() -> Result<Fetched> {
    Result<std::unique_ptr<platform::HttpClient>> client = services.make_http_client();
    if (!client) return Error{"HTTP client error: " + client.error().message};
    platform::HttpRequest request;
    request.url = url;
    request.timeout = MANIFEST_TIMEOUT;
    request.local_address = services.network_policy().local_address;
    request.proxy_mode = platform::ProxyMode::System;
    Fetched fetched;
    // Through the download guard: the manifest's address is a setting, and
    // it must not reach this machine or the local network.
    Result<platform::HostPin> pin = subscription::fetcher::guard_url(
        services, url, std::chrono::steady_clock::now() + MANIFEST_TIMEOUT);
    // A refusal is stored in sent with head_seen still false, so it is reported as "Failed to
    // fetch" with the guard's reason.
    if (!pin) {
      fetched.sent = pin.error();
      return fetched;
    }
    request.pins.push_back(std::move(*pin));
    fetched.sent = (*client)->send(
        request,
        [&fetched](const platform::HttpResponseHead& head) -> Result<platform::BodyAction> {
          fetched.head_seen = true;
          fetched.status = head.status_code;
          if (head.status_code < 200 || head.status_code > 299) return platform::BodyAction::Skip;
          return platform::BodyAction::Read;
        },
        [&fetched](std::string_view chunk) -> Result<void> {
          // Tested before appending, so the body never grows past the limit; exactly 65536 bytes
          // still fit.
          if (fetched.body.size() + chunk.size() > MAX_MANIFEST_BYTES) {
            return Error{"the manifest is larger than 64 KiB"};
          }
          fetched.body.append(chunk);
          return {};
        });
    return fetched;
  };
  base::runtime::Task<Result<Fetched>> fetching = services.runtime().run_blocking(std::move(job));
  Result<Fetched> fetched = co_await std::move(fetching);
  if (!fetched) co_return fetched.error();
  if (!fetched->head_seen) {
    co_return Error{fmt::format("Failed to fetch {}: {}", url, fetched->sent.error().message)};
  }
  // Judged before sent, so a refused status is reported as such even if the transfer also failed
  // afterwards.
  if (fetched->status < 200 || fetched->status > 299) {
    co_return Error{"HTTP " + platform::status_with_phrase(fetched->status)};
  }
  if (!fetched->sent) {
    co_return Error{"Failed to parse version.json: " + fetched->sent.error().message};
  }
  Result<RemoteVersionInfo> manifest = base::json::from_text<RemoteVersionInfo>(fetched->body);
  if (!manifest) co_return Error{"Failed to parse version.json: " + manifest.error().message};
  // The version reaches the page as text; one that cannot be a version is
  // reported instead of shown.
  const bool printable = std::all_of(manifest->version.begin(), manifest->version.end(),
                                     [](char c) { return static_cast<unsigned char>(c) >= 0x20; });
  // Must come before is_newer, whose error quotes the whole text. The length counts bytes, and
  // bytes from 0x80 up pass because they are compared as unsigned.
  if (manifest->version.size() > MAX_VERSION_LENGTH || !printable) {
    co_return Error{"Failed to parse version.json: the version is not a short line of text"};
  }
  Result<bool> newer = is_newer(manifest->version, CURRENT_VERSION);
  if (!newer) co_return newer.error();
  if (!*newer) co_return std::optional<UpdateInfo>();
  co_return std::optional<UpdateInfo>(UpdateInfo{std::string(CURRENT_VERSION), manifest->version,
                                                 std::string(UPDATE_DOWNLOAD_URL)});
}

}  // namespace commands::update
