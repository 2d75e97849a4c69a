/*
 * Keeps core listeners and page sinks in two lists behind one mutex and runs each emit over copies
 * of them. The name is checked and the payload serialised before the lock is taken. The lists hold
 * shared pointers, so a callback copied by an emit lives until that emit ends, even if it is
 * unsubscribed meanwhile.
 */
#include "host/event_bus.h"

#include <algorithm>
#include <exception>

#include "base/log.h"

namespace host {
namespace {

constexpr std::string_view LOG_TARGET = "tessal_lib::host::event_bus";

}  // namespace

bool is_valid_event_name(std::string_view event) {
  if (event.empty()) return false;
  // The ranges are spelled out, so the locale plays no part and the bytes of a non-ASCII UTF-8
  // character fail.
  return std::all_of(event.begin(), event.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '/' || c == ':' || c == '_';
  });
}

EventBus::ListenerId EventBus::listen(std::string event, Listener listener) {
  std::lock_guard lock(mutex_);
  // Ids count up from 1, so a removed id is not handed out again and 0 can stand for no
  // subscription.
  const ListenerId id = next_id_++;
  subscriptions_.push_back(
      {id, std::move(event), std::make_shared<const Listener>(std::move(listener))});
  return id;
}

void EventBus::unlisten(ListenerId id) {
  std::lock_guard lock(mutex_);
  // An unknown id removes nothing. An emit that has already copied its list can still call the
  // listener after this returns.
  std::erase_if(subscriptions_, [id](const Subscription& item) { return item.id == id; });
}

void EventBus::add_page_sink(PageSink sink) {
  std::lock_guard lock(mutex_);
  page_sinks_.push_back(std::make_shared<const PageSink>(std::move(sink)));
}

Result<void> EventBus::emit(std::string_view event, const base::json::Value& payload) {
  if (!is_valid_event_name(event)) {
    return Error{"invalid event name \"" + std::string(event) +
                 "\": use ASCII letters, digits, '-', '/', ':' and '_'"};
  }
  const std::string payload_json = base::json::to_compact(payload);
  // Copied under the lock and called outside it, so a listener can emit,
  // subscribe or unsubscribe without deadlocking.
  std::vector<std::shared_ptr<const Listener>> listeners;
  std::vector<std::shared_ptr<const PageSink>> sinks;
  {
    std::lock_guard lock(mutex_);
    // The receivers are settled here: a listener subscribed by a callback first hears the next
    // emit.
    for (const Subscription& item : subscriptions_) {
      if (item.event == event) listeners.push_back(item.listener);
    }
    sinks = page_sinks_;
  }
  for (const auto& listener : listeners) {
    try {
      (*listener)(payload_json);
    } catch (const std::exception& error) {
      base::log::error(LOG_TARGET, "[events] listener of {} failed: {}", event, error.what());
    } catch (...) {
      base::log::error(LOG_TARGET, "[events] listener of {} failed", event);
    }
  }
  for (const auto& sink : sinks) (*sink)(event, payload_json);
  return {};
}

base::AppHandle::EventEmitter EventBus::emitter() {
  return [this](std::string_view event, const base::json::Value& payload) {
    return emit(event, payload);
  };
}

}  // namespace host
