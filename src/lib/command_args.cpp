/*
 * Turns one sent argument of a call into a checked value, or into the error that ends the call.
 * The header's Required and Optional templates fetch the JSON value through find and decode it;
 * the readers here start from those templates and add rules a JSON type cannot express: a port
 * range, a comparison with the stored settings, a location on disk. Their refusals go through
 * argument_error, so the texts share one form.
 */
#include "lib/command_args.h"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "subscription/fetcher.h"

namespace lib::command_args {

namespace fs = std::filesystem;

Error argument_error(std::string_view key, std::string_view command, std::string_view reason) {
  return Error{fmt::format("invalid argument `{}` of command `{}`: {}", key, command, reason)};
}

Result<const base::json::Value*> find(const CallView& call, std::string_view key) {
  // Optional passes this error on as well, so a bytes payload fails even an argument that may be
  // absent.
  if (call.payload.is_raw()) {
    return argument_error(key, call.command,
                          fmt::format("command {} expected a value for the key {}, but the call "
                                      "carried a bytes payload",
                                      call.command, key));
  }
  const base::json::Value& json = call.payload.json();
  if (!json.is_object()) return static_cast<const base::json::Value*>(nullptr);
  auto found = json.find(key);
  if (found == json.end()) return static_cast<const base::json::Value*>(nullptr);
  // The pointer leads into the call's own payload and holds only as long as that does.
  return &*found;
}

Error missing_key(const CallView& call, std::string_view key) {
  return argument_error(
      key, call.command,
      fmt::format("command {} is missing the required key {}", call.command, key));
}

std::optional<std::string> proxy_port_problem(std::uint16_t port) {
  // 65535 fits the type, but the port after it, 65536, does not.
  if (port == 65535) {
    return "invalid value: integer `65535`, expected a port up to 65534 (the HTTP port is the "
           "next one)";
  }
  if (port < 1024) {
    return fmt::format(
        "invalid value: integer `{}`, expected a port from 1024 (the ports below are the "
        "system's)",
        port);
  }
  return std::nullopt;
}

Result<std::uint16_t> ProxyPort::read(const CallView& call) const {
  Result<std::uint16_t> port = Port{key}.read(call);
  if (!port) return port;
  if (std::optional<std::string> problem = proxy_port_problem(*port)) {
    return argument_error(key, call.command, *problem);
  }
  return port;
}

Result<config::app_config::AppConfig> SettingsRecord::read(const CallView& call) const {
  Result<config::app_config::AppConfig> config =
      Record<config::app_config::AppConfig>{key}.read(call);
  if (!config) return config;
  // The stored record, or the defaults when it cannot be read: a new value is
  // judged either way.
  const config::app_config::AppConfig stored =
      config::app_config::get_config(call.app).value_or(config::app_config::AppConfig{});
  auto refuse = [&](std::string_view field, std::string_view why) {
    return argument_error(key, call.command, fmt::format("{}: {}", field, why));
  };
  // An unchanged port passes unjudged: with 80 stored, 80 is accepted again while 81 is refused.
  if (config->proxy_port != stored.proxy_port) {
    if (std::optional<std::string> problem = proxy_port_problem(config->proxy_port)) {
      return refuse("proxy_port", *problem);
    }
  }
  const std::pair<std::string_view, std::string config::app_config::AppConfig::*> urls[] = {
      {"connectivity_url", &config::app_config::AppConfig::connectivity_url},
      {"update_manifest_url", &config::app_config::AppConfig::update_manifest_url},
  };
  for (const auto& [field, member] : urls) {
    if ((*config).*member == stored.*member) continue;
    if (Result<base::url::Url> valid =
            subscription::fetcher::validate_subscription_url((*config).*member);
        !valid) {
      return refuse(field, valid.error().message);
    }
  }
  return config;
}

Result<std::optional<fs::path>> DataFilePath::read(const CallView& call) const {
  Result<std::optional<std::string>> text = OptionalText{key}.read(call);
  // An absent or null argument is a success with an empty optional; only a failed read is an
  // error.
  if (!text || !*text)
    return text ? std::optional<fs::path>() : Result<std::optional<fs::path>>(text.error());
  auto refuse = [&](std::string_view why) {
    return argument_error(
        key, call.command,
        fmt::format("\"{}\" is not a file in the application-data directory{}", **text, why));
  };
  Result<fs::path> dir = call.app.app_data_dir();
  if (!dir) return refuse(" (" + dir.error().message + ")");
  std::error_code error;
  // char8_t makes the path constructor read the bytes as UTF-8; plain char would go by the system
  // code page on Windows. An absolute text replaces the directory in the join below and faces the
  // same walk.
  const fs::path given(
      std::u8string(reinterpret_cast<const char8_t*>((*text)->data()), (*text)->size()));
  // weakly_canonical follows every link of the part that exists, so a link
  // inside the directory that points out of it is judged by its target.
  const fs::path resolved = fs::weakly_canonical(*dir / given, error);
  if (error) return refuse(" (" + error.message() + ")");
  // Compared by file identity, which copes with letter case and short names.
  for (fs::path up = resolved.parent_path(); !up.empty(); up = up.parent_path()) {
    // For logs/a.txt the walk compares logs, then the directory itself, which matches. A
    // comparison that fails, say for a folder that does not exist, counts as no match and the walk
    // goes on up.
    if (fs::equivalent(up, *dir, error)) return std::optional<fs::path>(resolved);
    // A root is its own parent, so without this the loop would never end.
    if (up == up.parent_path()) break;
  }
  return refuse("");
}

}  // namespace lib::command_args
