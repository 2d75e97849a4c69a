#pragma once

// The decoding of a command's arguments. Sent arguments are read from the
// call's payload under their camelCase keys, by the types of the command
// table; injected ones (the managed states) are looked up by type and never
// read from the payload, so a key of the same name there has no effect. A
// failure names the key, the command and the reason, and ends the call. The
// camelCase keys appear only in the rows that use these readers
// (lib/commands.cpp). Any thread.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_handle.h"
#include "base/json_record.h"
#include "base/result.h"
#include "config/app_config.h"
#include "host/bridge.h"

namespace lib::command_args {

// What a reader sees of the call.
struct CallView {
  std::string_view command;
  const host::bridge::Payload& payload;
  const base::AppHandle& app;
};

// "invalid argument `{key}` of command `{command}`: {reason}"
Error argument_error(std::string_view key, std::string_view command, std::string_view reason);

// The value under `key`, or null when the key is absent (a payload that is not
// an object has no keys). Fails for a payload of raw bytes.
Result<const base::json::Value*> find(const CallView& call, std::string_view key);

// The error for a required key that is absent.
Error missing_key(const CallView& call, std::string_view key);

// A required sent argument: a text (std::string), a port (std::uint16_t, an
// integer 0 to 65535), a list of texts, or a record read by its own rules
// (required fields, defaults, unknown keys ignored). No JSON kind is converted
// to another; the JSON reader's message is the reason.
template <class T>
struct Required {
  std::string_view key;

  Result<T> read(const CallView& call) const {
    Result<const base::json::Value*> found = find(call, key);
    if (!found) return found.error();
    if (*found == nullptr) return missing_key(call, key);
    Result<T> value = base::json::from_value<T>(**found);
    if (!value) return argument_error(key, call.command, value.error().message);
    return value;
  }
};

// An optional sent argument: an absent key and null both give nothing.
template <class T>
struct Optional {
  std::string_view key;

  Result<std::optional<T>> read(const CallView& call) const {
    Result<const base::json::Value*> found = find(call, key);
    if (!found) return found.error();
    if (*found == nullptr || (*found)->is_null()) return std::optional<T>();
    Result<T> value = base::json::from_value<T>(**found);
    if (!value) return argument_error(key, call.command, value.error().message);
    return std::optional<T>(std::move(*value));
  }
};

using Text = Required<std::string>;
using OptionalText = Optional<std::string>;
using OptionalFlag = Optional<bool>;
using Port = Required<std::uint16_t>;
using TextList = Required<std::vector<std::string>>;
template <class R>
using Record = Required<R>;

// The proxy port P of the system proxy: not one of the ports below 1024 that
// the system keeps for its services, and one that leaves room for the HTTP
// port P + 1, so 1024 to 65534.
struct ProxyPort {
  std::string_view key;
  Result<std::uint16_t> read(const CallView& call) const;
};

// Why `port` cannot be a proxy port, or nothing when it can (1024 to 65534).
std::optional<std::string> proxy_port_problem(std::uint16_t port);

// The settings record for update_config: read as Record<AppConfig>, then
// refused when a value that differs from the stored one is one the page
// refuses too: a proxy port outside 1024 to 65534, or a connectivity test or
// update manifest address that is not an http or https URL of an outside host
// (the download guard's texts). A value equal to the stored one is taken as it
// is, so settings stored earlier stay writable.
struct SettingsRecord {
  std::string_view key;
  Result<config::app_config::AppConfig> read(const CallView& call) const;
};

// An optional path that must name a file inside the application-data
// directory (a relative path is taken from there). Gives the path with every
// link and ".." resolved, so it cannot lead elsewhere after the check.
struct DataFilePath {
  std::string_view key;
  Result<std::optional<std::filesystem::path>> read(const CallView& call) const;
};

// An injected managed state of type T. `key` names it in the command table;
// the state is found by type ("state <Type> not managed" before it is
// registered).
template <class T>
struct State {
  std::string_view key;
  Result<std::shared_ptr<T>> read(const CallView& call) const { return call.app.state<T>(); }
};

}  // namespace lib::command_args
