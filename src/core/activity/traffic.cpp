/*
 * Reads traffic figures from the engine's local HTTP controller and runs the loop that keeps the
 * connection's speed current. Each tick of the loop sends one blocking request on the pool, stores
 * the sample in the connection manager and emits the resulting speed. Failures in a row are
 * counted, and enough of them take the connection down or put it in the error state. A poller
 * carries a number from the shared slot and ends once a newer one has been handed out. The
 * engine's totals are fetched by a separate call that the loop does not use.
 */
#include "core/activity/traffic.h"

#include <atomic>
#include <optional>
#include <string>

#include "base/log.h"
#include "base/utf8.h"
#include "core/engine/sidecar.h"
#include "runtime/services.h"

namespace core::traffic {
namespace {

constexpr std::string_view LOG_TARGET = "tessal_lib::core::traffic";

// Prefers the server's own reason phrase, then the standard one, and gives the bare number when
// there is neither: "503 Service Unavailable" or "599".
std::string status_text(const platform::HttpResponseHead& head) {
  std::string_view reason = head.reason_phrase.empty()
                                ? platform::canonical_reason_phrase(head.status_code)
                                : std::string_view(head.reason_phrase);
  std::string text = std::to_string(head.status_code);
  if (!reason.empty()) text.append(" ").append(reason);
  return text;
}

// Without a newline the whole text is the line. A carriage return is removed only when it stands
// right before the newline.
std::string first_line(std::string_view text) {
  std::size_t end = text.find('\n');
  if (end == std::string_view::npos) return std::string(text);
  std::string_view line = text.substr(0, end);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

// A GET of `path` from the engine's controller, never through a proxy.
platform::HttpRequest controller_get(const sidecar::SidecarLock& engine, std::string_view path,
                                     std::chrono::milliseconds timeout) {
  // Port and secret are read anew for each request, so a request built after they change uses the
  // current ones.
  platform::HttpRequest request;
  request.url =
      "http://127.0.0.1:" + std::to_string(engine.CLASH_API_PORT.load()) + std::string(path);
  request.timeout = timeout;
  request.proxy_mode = platform::ProxyMode::None;
  if (std::string secret = engine.CLASH_API_SECRET.get(); !secret.empty()) {
    request.headers.emplace_back("Authorization", "Bearer " + secret);
  }
  return request;
}

}  // namespace

// The answer is a stream that need not end, so one sample is taken by reading the first chunk that
// is not empty and then failing on purpose from the body callback to stop the transfer.
Result<void> poll_traffic(platform::HttpClient& client, connection::ConnectionManager& manager,
                          const sidecar::SidecarLock& engine, std::chrono::milliseconds timeout) {
  const platform::HttpRequest request = controller_get(engine, "/traffic", timeout);
  bool head_seen = false;
  std::optional<std::string> chunk;
  const Error got_chunk{"first chunk read"};
  Result<void> sent = client.send(
      request,
      [&](const platform::HttpResponseHead& head) -> Result<platform::BodyAction> {
        head_seen = true;
        if (head.status_code < 200 || head.status_code > 299) {
          return Error{"Traffic poll returned status " + status_text(head), ErrorKind::Rejected};
        }
        return platform::BodyAction::Read;
      },
      [&](std::string_view piece) -> Result<void> {
        if (piece.empty()) return {};
        chunk = std::string(piece);
        return got_chunk;  // one chunk is all a sample needs; this closes the stream
      });
  // Whether a chunk arrived is asked before the result of the transfer, because the deliberate
  // stop makes a good poll look failed. Without a chunk, a refused status passes unchanged, and
  // other errors are worded by whether the response head had been seen.
  if (!chunk) {
    if (sent) return Error{"Traffic stream ended unexpectedly"};
    const std::string& message = sent.error().message;
    if (sent.error().kind == ErrorKind::Rejected) return sent.error();
    if (!head_seen) return Error{"Traffic poll request failed: " + message};
    return Error{"Failed to read traffic chunk: " + message};
  }
  // A chunk may hold several samples, one on each line; only the first is parsed.
  std::string line = first_line(base::utf8::to_lossy(*chunk));
  Result<TrafficResponse> sample = base::json::from_text<TrafficResponse>(line);
  if (!sample) {
    return Error{"Failed to parse traffic response '" + line + "': " + sample.error().message};
  }
  manager.update_traffic(sample->up, sample->down);
  return {};
}

// Unlike the traffic stream, this answer is one complete document, so the body is collected to its
// end before it is parsed.
Result<connection::TrafficFigures> read_engine_totals(platform::HttpClient& client,
                                                      const sidecar::SidecarLock& engine,
                                                      std::chrono::milliseconds timeout) {
  // The list of open connections comes with the totals; a busy engine's is
  // long, but not this long.
  constexpr std::size_t MAX_ANSWER = 16 * 1024 * 1024;
  const platform::HttpRequest request = controller_get(engine, "/connections", timeout);
  std::string body;
  Result<void> sent = client.send(
      request,
      [&](const platform::HttpResponseHead& head) -> Result<platform::BodyAction> {
        if (head.status_code < 200 || head.status_code > 299) {
          return Error{"Connections request returned status " + status_text(head),
                       ErrorKind::Rejected};
        }
        return platform::BodyAction::Read;
      },
      [&](std::string_view piece) -> Result<void> {
        // Tested before appending, so the body never grows past 16,777,216 bytes.
        if (body.size() + piece.size() > MAX_ANSWER) return Error{"Connections answer too long"};
        body.append(piece);
        return {};
      });
  if (!sent) {
    if (sent.error().kind == ErrorKind::Rejected) return sent.error();
    return Error{"Connections request failed: " + sent.error().message};
  }
  Result<EngineTotals> totals = base::json::from_text<EngineTotals>(base::utf8::to_lossy(body));
  if (!totals) return Error{"Failed to parse connections answer: " + totals.error().message};
  return connection::TrafficFigures{totals->uploadTotal, totals->downloadTotal};
}

namespace {

// The poller's loop. Between its ticks it holds the application, the
// connection's slot and records only weakly, looking them up at each tick
// (the blocking sample holds what it reads while it runs): a poller of an
// ended connection keeps nothing of it alive, and ends once it is gone.
base::runtime::Task<void> polling(base::AppHandle::Weak weak, base::runtime::Runtime& runtime,
                                  PollerOptions options, std::weak_ptr<PollerSlot> slot,
                                  // Keeps `slot` alive where the handle has none.
                                  [[maybe_unused]] std::shared_ptr<PollerSlot> own_slot,
                                  std::uint64_t mine,
                                  std::unique_ptr<platform::HttpClient> client) {
  using Kind = connection::ConnectionState::Kind;
  // A slot that no longer exists counts as replaced, since the application that owned it has gone.
  auto replaced = [&] {
    const std::shared_ptr<PollerSlot> held = slot.lock();
    return !held || held->LATEST_POLLER.load() != mine;
  };
  base::runtime::Ticker ticker(runtime.clock(), options.period);
  std::uint32_t failures = 0;
  for (;;) {
    if (!co_await ticker.tick()) co_return;
    if (replaced()) co_return;
    std::shared_ptr<connection::ConnectionManager> watched;
    // The inner block lets go of the application before the wait below; only the connection and
    // the engine are carried out of it.
    std::shared_ptr<const sidecar::SidecarLock> engine;
    {
      const std::optional<base::AppHandle> app = weak.lock();
      if (!app) co_return;
      watched = options.connection ? options.connection(*app) : nullptr;
      engine = options.engine ? options.engine(*app) : nullptr;
    }
    if (!watched || !engine) co_return;
    const Kind kind = watched->get_state().kind();
    if (kind == Kind::Disconnected || kind == Kind::Error) co_return;
    // A fast restart (a reload) leaves no engine listening for a moment;
    // that is not a dead engine.
    if (kind != Kind::Connected || engine->RESTART_IN_PROGRESS.load()) {
      // Only failures in a row while connected count, so a restart or a switch starts the count
      // again.
      failures = 0;
      continue;
    }
    // Both strong references move into the job, leaving the loop a weak one while it waits. The
    // client is lent by reference and belongs to this coroutine's frame, which must therefore
    // outlast the job.
    const std::weak_ptr<connection::ConnectionManager> watching = watched;
    platform::HttpClient& http = *client;
    auto sampling =
        runtime.run_blocking([&http, manager = std::move(watched), engine = std::move(engine),
                              timeout = options.request_timeout] {
          return poll_traffic(http, *manager, *engine, timeout);
        });
    Result<void> sampled = co_await std::move(sampling);
    // The sample may have taken as long as the timeout, so everything is looked up again: a
    // replaced poller must neither emit nor change the state.
    if (replaced()) co_return;
    const std::shared_ptr<connection::ConnectionManager> manager = watching.lock();
    std::optional<base::AppHandle> app = weak.lock();
    if (!manager || !app) co_return;
    if (sampled) {
      failures = 0;
      // The event carries the manager's speed after the update, not the raw sample.
      connection::TrafficFigures speed = manager->get_speed();
      (void)app->emit(TRAFFIC_EVENT, TrafficStats{speed.upload, speed.download});
      continue;
    }
    // With a limit of 3, failures 1 and 2 go back to waiting and the third goes on. The count is
    // not reset when the take-down declines, so a fourth failure in a row tries again at once.
    if (++failures < options.failures_to_give_up) continue;
    bool gave_up = false;
    if (options.on_engine_dead) {
      base::runtime::Task<bool> taking_down = options.on_engine_dead(*app);
      app.reset();  // the take-down holds its own
      gave_up = co_await std::move(taking_down);
      app = weak.lock();
    } else {
      // A state that moved on while the last sample ran (a disconnect, a
      // switch) is not this poller's to overwrite.
      manager->modify([&](connection::ConnectionStateInternal& record) {
        if (record.state.kind() != Kind::Connected) return;
        record.state = connection::ConnectionState::error(std::string(ENGINE_DIED));
        record.active_server.reset();
        gave_up = true;
      });
    }
    // Nothing was taken down, so polling goes on and the next tick's state check decides whether
    // to end.
    if (!gave_up) continue;
    base::log::error(LOG_TARGET, "Traffic poll failed {} times in a row — sing-box likely dead",
                     failures);
    if (app) (void)app->emit(connection::CONNECTION_STATE_EVENT, std::string("Error"));
    co_return;
  }
}

}  // namespace

// A plain function, not a coroutine: the number is taken and the client built during the call, and
// `app` is not needed by reference afterwards, as the loop gets a weak handle.
base::runtime::Task<void> run_poller(const base::AppHandle& app, PollerOptions options) {
  // A handle without a slot has nothing to replace this poller: it keeps a
  // slot of its own.
  std::shared_ptr<PollerSlot> own_slot;
  std::weak_ptr<PollerSlot> slot;
  if (auto found = app.state<PollerSlot>()) {
    slot = *found;
  } else {
    own_slot = std::make_shared<PollerSlot>();
    slot = own_slot;
  }
  // The slot is certain to exist here, held by the application or by own_slot. If the counter goes
  // from 4 to 5, the poller numbered 4 ends at its next check, even when building the client below
  // fails.
  const std::uint64_t mine = ++slot.lock()->LATEST_POLLER;
  const base::Services& services = app.services();
  Result<std::unique_ptr<platform::HttpClient>> client = services.make_http_client();
  if (!client) {
    base::log::warn(LOG_TARGET, "[traffic-poll] Failed to build HTTP client: {}",
                    client.error().message);
    // The caller still gets a task it can await; this one finishes without polling.
    return []() -> base::runtime::Task<void> { co_return; }();
  }
  return polling(app.weak(), services.runtime(), std::move(options), std::move(slot),
                 std::move(own_slot), mine, std::move(*client));
}

}  // namespace core::traffic
