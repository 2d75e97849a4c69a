/*
 * Turns a JSON configuration document into an EngineConfig and answers the engine's questions
 * about it at run time. The log, inbounds, outbounds, final route and controller are read in turn,
 * and the first section that reports an error ends the reading. The Engine then owns the result,
 * and its outbound list is live state: a lookup hands out a pointer through which a selector's
 * choice can change, and routing follows these choices from group to group.
 */
#include "engine.h"

#include <chrono>

#include <fmt/format.h>

#include "base/ip_address.h"

namespace singbox_standin {
namespace {

using base::json::Value;

// A member of another type counts as missing and gives the fallback, not an error.
std::string text_member(const Value& object, const char* key, std::string fallback = {}) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return fallback;
  return found->get<std::string>();
}

Result<void> read_log(const Value& document, LogOptions& options) {
  const auto log = document.find("log");
  if (log == document.end()) return {};
  options.disabled = log->value("disabled", false);
  options.timestamp = log->value("timestamp", false);
  if (const std::string level = text_member(*log, "level"); !level.empty()) {
    auto parsed = parse_log_level(level);
    if (!parsed) return Error{fmt::format("log.level: unknown level '{}'", level)};
    options.level = *parsed;
    // Records that the document itself named a level, which the controller's /configs reply needs
    // to tell from a default.
    options.level_given = true;
  }
  return {};
}

Result<void> read_inbounds(const Value& document, std::vector<Inbound>& inbounds) {
  const auto list = document.find("inbounds");
  if (list == document.end()) return {};
  for (std::size_t i = 0; i < list->size(); ++i) {
    const Value& entry = (*list)[i];
    Inbound inbound;
    inbound.type = text_member(entry, "type");
    // An entry without a tag is named after its position, so the second one becomes "1".
    inbound.tag = text_member(entry, "tag", std::to_string(i));
    inbound.listen = text_member(entry, "listen");
    inbound.port = entry.value("listen_port", std::uint16_t{0});
    if (inbound.type != "socks" && inbound.type != "http" && inbound.type != "mixed") {
      return Error{
          fmt::format("inbounds[{}]: the stand-in serves no '{}' inbound", i, inbound.type)};
    }
    // Any address outside loopback is refused here, before anything is opened on it.
    if (!is_loopback_literal(inbound.listen)) {
      return Error{
          fmt::format("inbounds[{}].listen: the stand-in listens only on loopback, not '{}'", i,
                      inbound.listen)};
    }
    inbounds.push_back(std::move(inbound));
  }
  return {};
}

// Has no way to fail: types are not checked, and group members that are not strings are skipped.
void read_outbounds(const Value& document, std::vector<Outbound>& outbounds) {
  const auto list = document.find("outbounds");
  if (list == document.end()) return;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const Value& entry = (*list)[i];
    Outbound outbound;
    outbound.type = text_member(entry, "type");
    outbound.tag = text_member(entry, "tag", std::to_string(i));
    if (const auto members = entry.find("outbounds"); members != entry.end()) {
      for (const Value& member : *members) {
        if (member.is_string()) outbound.members.push_back(member.get<std::string>());
      }
    }
    outbound.selected = text_member(entry, "default");
    // A group without a "default" starts on its first member; an outbound without members keeps an
    // empty selection.
    if (outbound.selected.empty() && !outbound.members.empty()) {
      outbound.selected = outbound.members.front();
    }
    outbounds.push_back(std::move(outbound));
  }
}

// Leaves the controller unset, without an error, when the section or the address is absent.
Result<void> read_controller(const Value& document, std::optional<Controller>& controller) {
  const auto experimental = document.find("experimental");
  if (experimental == document.end()) return {};
  const auto api = experimental->find("clash_api");
  if (api == experimental->end()) return {};
  const std::string address = text_member(*api, "external_controller");
  if (address.empty()) return {};
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:9090"
  // gives the host "::1" and the port 9090.
  const auto colon = address.rfind(':');
  const std::string host(base::ip::strip_brackets(address.substr(0, colon)));
  if (!is_loopback_literal(host)) {
    return Error{
        fmt::format("experimental.clash_api.external_controller: the stand-in listens only on "
                    "loopback, not '{}'",
                    address)};
  }
  Controller result;
  result.host = host;
  result.port = static_cast<std::uint16_t>(std::stoul(address.substr(colon + 1)));
  result.secret = text_member(*api, "secret");
  controller = result;
  return {};
}

}  // namespace

bool is_loopback_literal(std::string_view host) {
  const auto address = base::ip::parse(base::ip::strip_brackets(host));
  if (!address) return false;
  if (address->is_v4()) return address->bytes[0] == 127;
  for (std::size_t i = 0; i < 15; ++i) {
    if (address->bytes[i] != 0) return false;
  }
  return address->bytes[15] == 1;
}

Result<EngineConfig> read_engine_config(const base::json::Value& document) {
  EngineConfig config;
  if (auto log = read_log(document, config.log); !log) return log.error();
  if (auto inbounds = read_inbounds(document, config.inbounds); !inbounds) return inbounds.error();
  read_outbounds(document, config.outbounds);
  if (const auto route = document.find("route"); route != document.end()) {
    config.final_tag = text_member(*route, "final");
  }
  if (auto controller = read_controller(document, config.controller); !controller) {
    return controller.error();
  }
  return config;
}

Engine::Engine(EngineConfig config, Script script)
    : config_(std::move(config)),
      script_(std::move(script)),
      log_(config_.log),
      next_id_(static_cast<std::uint32_t>(
          std::chrono::steady_clock::now().time_since_epoch().count() * 2654435761u)) {}

// With duplicate tags the first outbound wins. The pointer refers into the configuration's vector,
// so it is valid only while that vector is not resized.
Outbound* Engine::find_outbound(std::string_view tag) {
  for (Outbound& outbound : config_.outbounds) {
    if (outbound.tag == tag) return &outbound;
  }
  return nullptr;
}

// Starts at the final tag, or at the first outbound if none is set, and follows each group's
// current selection. Returns null if there are no outbounds or a tag on the way is unknown.
const Outbound* Engine::route_outbound() {
  const Outbound* outbound = config_.final_tag.empty()
                                 ? (config_.outbounds.empty() ? nullptr : &config_.outbounds[0])
                                 : find_outbound(config_.final_tag);
  // Groups may nest; a cycle of groups ends at the depth limit.
  for (int depth = 0; outbound != nullptr && outbound->is_group() && depth < 8; ++depth) {
    outbound = find_outbound(outbound->selected);
  }
  // Still being at a group after 8 steps means a cycle or too deep a nesting. If "a" selects "b"
  // and "b" selects "a", the result is null.
  return outbound != nullptr && outbound->is_group() ? nullptr : outbound;
}

// Each id is computed from the one before, so calls advance shared state: after 1 comes 1103515245
// + 12345 = 1103527590. The tag also carries the time at which the connection began.
ConnectionTag Engine::new_connection() {
  // Spread the ids like the engine's random ones, without a random source.
  next_id_ = next_id_ * 1103515245u + 12345u;
  return ConnectionTag{next_id_, std::chrono::steady_clock::now()};
}

}  // namespace singbox_standin
