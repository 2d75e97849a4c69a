#pragma once

// The application's events. An emit serialises the payload once and hands its
// JSON text first to the core's own listeners, synchronously on the emitting
// thread and in the order they subscribed, then to the page sinks (the windows
// of the host, which carry it to the page's own listeners). Nothing the page
// does can emit here. Thread-safe; listeners may emit or subscribe themselves.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_handle.h"
#include "base/json.h"
#include "base/result.h"

namespace host {

// Whether `event` is a usable event name: not empty, only ASCII letters,
// digits and "-", "/", ":", "_".
bool is_valid_event_name(std::string_view event);

class EventBus {
 public:
  using ListenerId = std::uint64_t;
  // Receives the payload as its raw JSON text.
  using Listener = std::function<void(std::string_view payload_json)>;
  using PageSink = std::function<void(std::string_view event, std::string_view payload_json)>;

  // Subscribes a core listener to one event name; it stays until unlisten.
  ListenerId listen(std::string event, Listener listener);
  void unlisten(ListenerId id);

  // Adds a sink that carries every event to a page.
  void add_page_sink(PageSink sink);

  // Emits to every core listener of `event`, then to every page sink. Fails
  // (reaching nobody) for an invalid event name. A listener that throws is
  // logged and the others still run.
  Result<void> emit(std::string_view event, const base::json::Value& payload);

  // An emitter for base::AppHandle that emits here. The bus must outlive every
  // handle made with it.
  base::AppHandle::EventEmitter emitter();

 private:
  struct Subscription {
    ListenerId id;
    std::string event;
    std::shared_ptr<const Listener> listener;
  };

  std::mutex mutex_;
  ListenerId next_id_ = 1;
  std::vector<Subscription> subscriptions_;
  std::vector<std::shared_ptr<const PageSink>> page_sinks_;
};

}  // namespace host
