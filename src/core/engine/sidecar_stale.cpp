/*
 * Clears engines left over from an earlier run off the local ports before a new one starts.
 * kill_stale reads the listener table once, narrows it to candidate ports and passes each
 * remaining process id to the platform's kill call, which consults reason_to_spare through a
 * callback. That decision rests on same_file comparing paths from the process with those in the
 * query. describe_install has to fill the query first: with an empty config_file, reason_to_spare
 * spares every process. Nothing is kept between calls.
 */
#include "core/engine/sidecar_stale.h"

#include <algorithm>
#include <array>
#include <set>
#include <vector>

#include "base/log.h"
#include "base/utf8.h"
#include "core/engine/sidecar_log.h"
#include "platform/local_port.h"
#include "platform/net_tables.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "runtime/services.h"

namespace core::sidecar {
namespace {

constexpr std::string_view LOG_TARGET = "tessal_lib::core::sidecar";

// Two spellings of one file: the same absolute path once made canonical as
// far as it exists (on Windows without regard to letter case).
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ignored;
  auto comparable = [&](const std::filesystem::path& path) {
    // On an error weakly_canonical returns an empty path, so the text-only normal form below
    // stands in; either way "data/./x" and "data/x" come out equal. Two empty paths would also
    // match, which is why reason_to_spare tests for emptiness before it compares.
    std::filesystem::path normal = std::filesystem::weakly_canonical(path, ignored);
    if (normal.empty()) normal = path.lexically_normal();
    std::filesystem::path::string_type text = normal.make_preferred().native();
#ifdef _WIN32
    // Letters outside ASCII are compared as they are: both spellings come
    // from the same canonical form.
    std::transform(text.begin(), text.end(), text.begin(), [](wchar_t c) {
      return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c;
    });
#endif
    return text;
  };
  return comparable(a) == comparable(b);
}

}  // namespace

void describe_install(StaleEngineQuery& query, const std::filesystem::path& data_dir) {
  query.config_file = data_dir / base::utf8::to_path(ENGINE_CONFIG_FILE);
  if (Result<std::filesystem::path> exe = platform::current_exe()) query.tessal_image = *exe;
}

std::optional<std::string> reason_to_spare(const platform::ProcessFacts& facts,
                                           const StaleEngineQuery& query) {
  // The checks run in this order and the first that applies supplies the logged reason.
  if (!facts.same_user) return "it runs as another user";
  const bool ours =
      !query.config_file.empty() &&
      std::any_of(facts.arguments.begin(), facts.arguments.end(), [&](const std::string& argument) {
        return !argument.empty() && same_file(base::utf8::to_path(argument), query.config_file);
      });
  if (!ours) return "its document is not this install's";
  // An orphan has either no parent image or that of its adopter, such as /sbin/init; neither
  // matches tessal_image, so it falls through as a leftover.
  if (facts.parent_image && !query.tessal_image.empty() &&
      same_file(*facts.parent_image, query.tessal_image)) {
    return "the Tessal that started it still runs";
  }
  return std::nullopt;
}

// Both parameters are taken by value so that they live in the coroutine's frame, where the
// callback's reference to query stays valid.
base::runtime::Task<void> kill_stale(base::AppHandle app, StaleEngineQuery query) {
  if (platform::can_listen_on_loopback(query.clash_api_port)) co_return;
  base::log::warn(LOG_TARGET,
                  "[kill_stale] Port {} is in use, attempting to kill stale sing-box process",
                  query.clash_api_port);

  // Repeats are harmless because the list is only searched: a default query yields 9090, 1080 and
  // 1081 twice each.
  const std::array<std::uint16_t, 6> candidates = {
      query.clash_api_port, query.socks_port, query.http_port, 1080, 1081, 9090};
  Result<std::vector<platform::TcpListener>> listeners =
      app.services().net_tables().tcp_listeners();
  if (!listeners) {
    base::log::debug(LOG_TARGET, "[kill_stale] the listening sockets cannot be read: {}",
                     listeners.error().message);
    co_return;
  }

  bool killed_any = false;
  // A process listening on several candidate ports is looked at once.
  std::set<std::uint32_t> seen;
  for (const platform::TcpListener& listener : *listeners) {
    if (std::find(candidates.begin(), candidates.end(), listener.port) == candidates.end())
      continue;
    // Another user's socket shows no owner; it cannot be ours.
    if (!listener.pid || listener.pid == query.own_pid) continue;
    // Recorded only after the port filter, so a process listed first on port 5000 and then on 1080
    // is still examined.
    if (!seen.insert(*listener.pid).second) continue;
    Result<platform::ImageKill> kill = platform::kill_process_with_image(
        *listener.pid, query.engine_path,
        [&query](const platform::ProcessFacts& facts) { return reason_to_spare(facts, query); });
    if (!kill) {
      base::log::warn(LOG_TARGET, "[kill_stale] could not end pid={} on port {}: {}", *listener.pid,
                      listener.port, kill.error().message);
      // One failed kill does not keep the remaining listeners from being tried.
      continue;
    }
    switch (kill->outcome) {
      case platform::ImageKill::Outcome::Killed:
        base::log::warn(LOG_TARGET, "[kill_stale] killed stale sing-box pid={} on port {}",
                        *listener.pid, listener.port);
        killed_any = true;
        break;
      case platform::ImageKill::Outcome::OtherImage:
        base::log::warn(LOG_TARGET,
                        "[kill_stale] port {} is held by pid={} ({}), not Tessal's engine; left "
                        "running",
                        listener.port, *listener.pid, kill->image);
        break;
      case platform::ImageKill::Outcome::Spared:
        base::log::warn(LOG_TARGET, "[kill_stale] sing-box pid={} on port {} left running: {}",
                        *listener.pid, listener.port, kill->reason);
        break;
      // Without a kill of our own, killed_any stays as it was and this case alone brings no pause.
      case platform::ImageKill::Outcome::Gone:
        break;
    }
  }
  if (!killed_any) co_return;
  co_await app.services().clock().wait_for(STALE_KILL_PAUSE);
}

}  // namespace core::sidecar
