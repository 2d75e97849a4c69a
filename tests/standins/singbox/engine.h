#pragma once

// What the stand-in takes from a configuration document, and the state of one
// running engine: the inbounds it listens on, the outbounds with the current
// choice of each selector, the controller address and secret, the byte
// counters. Everything runs on one thread, so nothing here is locked.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "engine_log.h"
#include "script.h"

namespace singbox_standin {

struct Inbound {
  std::string type;  // "socks", "http" or "mixed"
  std::string tag;
  std::string listen;  // a loopback address literal
  std::uint16_t port = 0;

  // "inbound/socks[socks-in]", as log lines name it.
  std::string name() const { return "inbound/" + type + "[" + tag + "]"; }
};

struct Outbound {
  std::string type;
  std::string tag;
  std::vector<std::string> members;  // selector and urltest groups
  std::string selected;              // a selector's current member

  bool is_group() const { return type == "selector" || type == "urltest"; }
  std::string name() const { return "outbound/" + type + "[" + tag + "]"; }
};

struct Controller {
  std::string host;  // a loopback address literal, without brackets
  std::uint16_t port = 0;
  std::string secret;  // empty: requests need no token
};

struct EngineConfig {
  LogOptions log;
  std::vector<Inbound> inbounds;
  std::vector<Outbound> outbounds;
  std::string final_tag;  // empty: the first outbound
  std::optional<Controller> controller;
};

// Reads the parts of an already validated document that the stand-in serves.
// Refuses what it cannot serve safely or at all: inbounds of other types, and
// any listener (inbound or controller) outside the loopback range.
Result<EngineConfig> read_engine_config(const base::json::Value& document);

// Whether `host` (an address literal, brackets allowed) is in 127.0.0.0/8 or ::1.
bool is_loopback_literal(std::string_view host);

struct TrafficCounters {
  std::uint64_t up = 0;    // bytes from clients to targets
  std::uint64_t down = 0;  // bytes from targets to clients
  std::uint64_t reported_up = 0;
  std::uint64_t reported_down = 0;
};

class Engine {
 public:
  Engine(EngineConfig config, Script script);

  const EngineConfig& config() const { return config_; }
  const Script& script() const { return script_; }
  const EngineLog& log() const { return log_; }
  TrafficCounters& traffic() { return traffic_; }

  Outbound* find_outbound(std::string_view tag);
  // The outbound a new connection leaves through: the route's final outbound
  // (or the first one), following each group to its current member. Null when
  // there is none.
  const Outbound* route_outbound();

  // The next connection's log tag.
  ConnectionTag new_connection();

  // Counts of GET /configs requests, for the scripted failures.
  std::uint64_t next_configs_request() { return configs_requests_++; }

 private:
  EngineConfig config_;
  Script script_;
  EngineLog log_;
  TrafficCounters traffic_;
  std::uint32_t next_id_;
  std::uint64_t configs_requests_ = 0;
};

}  // namespace singbox_standin
