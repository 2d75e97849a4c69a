#pragma once

// What the connection is doing now: the state word, the server in use, when
// the connection started and the traffic figures sampled from the engine.
// ConnectionManager keeps that record behind one short-held lock; the flows
// write it, commands, the tray and background tasks read it. Any thread.

#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/event.h"
#include "base/json.h"
#include "server/server.h"

namespace core::connection {

// The state word; Error carries the reason.
class ConnectionState {
 public:
  enum class Kind { Disconnected, Connecting, Connected, Disconnecting, Error };

  ConnectionState() = default;
  // Any kind but Error; an Error needs its message (error()).
  explicit ConnectionState(Kind kind) : kind_(kind) {}
  static ConnectionState error(std::string message) {
    ConnectionState state(Kind::Error);
    state.message_ = std::move(message);
    return state;
  }

  Kind kind() const { return kind_; }
  bool is(Kind kind) const { return kind_ == kind; }
  // The message of an Error, empty otherwise.
  const std::string& message() const { return message_; }

  // The bare word ("Connected", "Error" without its message): the payload of
  // connection-state-changed.
  std::string_view word() const;
  // The form log lines show: the bare word, or Error("message") with quotes,
  // backslashes and control characters escaped.
  std::string debug_text() const;
  // The reply of get_connection_state: the word as a JSON string, or
  // {"Error":"message"}.
  base::json::Value to_json() const;

  friend bool operator==(const ConnectionState&, const ConnectionState&) = default;

 private:
  Kind kind_ = Kind::Disconnected;
  std::string message_;
};

inline const ConnectionState DISCONNECTED{ConnectionState::Kind::Disconnected};
inline const ConnectionState CONNECTING{ConnectionState::Kind::Connecting};
inline const ConnectionState CONNECTED{ConnectionState::Kind::Connected};
inline const ConnectionState DISCONNECTING{ConnectionState::Kind::Disconnecting};

// Upload and download byte figures. Totals wrap around on overflow.
struct TrafficFigures {
  std::uint64_t upload = 0;
  std::uint64_t download = 0;

  friend bool operator==(const TrafficFigures&, const TrafficFigures&) = default;
};

// The record behind the manager's lock.
struct ConnectionStateInternal {
  // Set by a connect when it starts and by a server switch when it succeeds;
  // cleared whenever Error is written and at disconnect.
  std::optional<server::Server> active_server;
  // When the connection became Connected, RFC 3339 UTC.
  std::optional<std::string> started_at;
  ConnectionState state;
  // The last sample of the engine's traffic stream.
  TrafficFigures speed;
  // The sum of every sample since the last reset.
  TrafficFigures traffic;
};

// The text of the Error state that get_state answers once the lock is broken.
inline constexpr std::string_view LOCK_POISONED = "lock poisoned";

// The connection changed state: the bare word of ConnectionState::word().
inline constexpr base::Event<std::string> CONNECTION_STATE_EVENT{"connection-state-changed"};

// One lock around one ConnectionStateInternal. An exception that escapes while
// the lock is held breaks it for the life of the process; every operation then
// falls back to a fixed answer (get_state: Error "lock poisoned"; getters:
// nothing or zeros; setters: no effect) instead of failing outward.
class ConnectionManager {
 public:
  ConnectionState get_state() const;
  void set_state(ConnectionState state);
  std::optional<server::Server> get_active_server() const;
  void set_active_server(std::optional<server::Server> server);
  std::optional<std::string> get_started_at() const;
  void set_started_at(std::optional<std::string> started_at);
  // speed := the sample; each total += its part of the sample.
  void update_traffic(std::uint64_t upload, std::uint64_t download);
  TrafficFigures get_speed() const;
  TrafficFigures get_traffic() const;
  // Zeroes the speed and the totals; the start time stays.
  void reset_traffic();

  // Runs `change` on the record under the lock, for a writer that must change
  // several fields at once. An exception escaping `change` breaks the lock and
  // goes on to the caller. Does nothing on a broken lock.
  template <class Change>
  void modify(Change&& change) {
    std::lock_guard lock(mutex_);
    if (broken_) return;
    try {
      change(record_);
    } catch (...) {
      broken_ = true;
      throw;
    }
  }

  bool is_broken() const;

 private:
  template <class Read, class T>
  T read(Read&& read_field, T fallback) const {
    std::lock_guard lock(mutex_);
    if (broken_) return fallback;
    try {
      return read_field(record_);
    } catch (...) {
      broken_ = true;
      throw;
    }
  }

  mutable std::mutex mutex_;
  mutable bool broken_ = false;
  ConnectionStateInternal record_;
};

}  // namespace core::connection
