/*
 * Turns a connection state into a bare word, a log form or JSON, and gives the shared connection
 * record its getters and setters. The record's getters go through read() with a fallback value and
 * its setters through modify(), so locking and the answers on a broken lock live in those two
 * templates. A getter returns a copy made under the lock, so two calls in a row may see different
 * moments.
 */
#include "core/activity/connection.h"

#include "base/log.h"

namespace core::connection {

std::string_view ConnectionState::word() const {
  switch (kind_) {
    case Kind::Disconnected:
      return "Disconnected";
    case Kind::Connecting:
      return "Connecting";
    case Kind::Connected:
      return "Connected";
    case Kind::Disconnecting:
      return "Disconnecting";
    case Kind::Error:
      return "Error";
  }
  // Reached only when kind_ holds a value outside the enumerators. Without a default case, a
  // compiler can warn about a kind the switch leaves out.
  return "Error";
}

std::string ConnectionState::debug_text() const {
  if (kind_ != Kind::Error) return std::string(word());
  return "Error(" + base::log::quoted(message_) + ")";
}

base::json::Value ConnectionState::to_json() const {
  if (kind_ != Kind::Error) return std::string(word());
  base::json::Value object = base::json::Value::object();
  object["Error"] = message_;
  return object;
}

ConnectionState ConnectionManager::get_state() const {
  return read([](const ConnectionStateInternal& r) { return r.state; },
              ConnectionState::error(std::string(LOCK_POISONED)));
}

void ConnectionManager::set_state(ConnectionState state) {
  // On a broken lock modify() returns before the lambda runs, and the new state is dropped.
  modify([&](ConnectionStateInternal& r) { r.state = std::move(state); });
}

std::optional<server::Server> ConnectionManager::get_active_server() const {
  return read([](const ConnectionStateInternal& r) { return r.active_server; },
              std::optional<server::Server>());
}

void ConnectionManager::set_active_server(std::optional<server::Server> server) {
  modify([&](ConnectionStateInternal& r) { r.active_server = std::move(server); });
}

std::optional<std::string> ConnectionManager::get_started_at() const {
  return read([](const ConnectionStateInternal& r) { return r.started_at; },
              std::optional<std::string>());
}

void ConnectionManager::set_started_at(std::optional<std::string> started_at) {
  modify([&](ConnectionStateInternal& r) { r.started_at = std::move(started_at); });
}

void ConnectionManager::update_traffic(std::uint64_t upload, std::uint64_t download) {
  modify([&](ConnectionStateInternal& r) {
    // The arguments are one sample, not a running total: the speed is replaced while the totals
    // add up, so a running total would be counted again each time.
    r.speed = {upload, download};
    r.traffic.upload += upload;
    r.traffic.download += download;
  });
}

TrafficFigures ConnectionManager::get_speed() const {
  return read([](const ConnectionStateInternal& r) { return r.speed; }, TrafficFigures{});
}

TrafficFigures ConnectionManager::get_traffic() const {
  return read([](const ConnectionStateInternal& r) { return r.traffic; }, TrafficFigures{});
}

void ConnectionManager::reset_traffic() {
  modify([](ConnectionStateInternal& r) {
    r.speed = {};
    r.traffic = {};
  });
}

bool ConnectionManager::is_broken() const {
  std::lock_guard lock(mutex_);
  return broken_;
}

}  // namespace core::connection
