#pragma once

// The diagnostics report: a snapshot of the connection, the engine, its local
// ports and controller, raw and real requests through its inbounds, its
// configuration (credentials and the controller secret masked) and log tail,
// and the system proxy, written as one JSON file into the "diagnostics"
// folder of the application-data directory. Every probe records its own
// failure as text; only writing the file can fail the command. A coroutine on
// the runtime's workers; no lock is held across a probe.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/app_handle.h"
#include "base/json_record.h"
#include "base/result.h"
#include "runtime/runtime.h"

namespace commands::diagnostics {

struct ActiveServerInfo {
  std::string name;
  std::string address;
  std::uint16_t port = 0;
  std::string protocol;
  std::optional<bool> tls;
  std::optional<std::string> transport_type;
  std::optional<std::string> flow;

  static constexpr std::string_view JSON_NAME = "ActiveServerInfo";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::make_tuple(
        field("name", &ActiveServerInfo::name), field("address", &ActiveServerInfo::address),
        field("port", &ActiveServerInfo::port), field("protocol", &ActiveServerInfo::protocol),
        field("tls", &ActiveServerInfo::tls),
        field("transport_type", &ActiveServerInfo::transport_type),
        field("flow", &ActiveServerInfo::flow));
  }
};

struct SidecarStatusInfo {
  std::string status;
  std::optional<std::uint32_t> pid;
  bool process_alive = false;

  static constexpr std::string_view JSON_NAME = "SidecarStatusInfo";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::make_tuple(field("status", &SidecarStatusInfo::status),
                           field("pid", &SidecarStatusInfo::pid),
                           field("process_alive", &SidecarStatusInfo::process_alive));
  }
};

struct PortCheckResult {
  std::uint16_t port = 0;
  std::string description;
  bool listening = false;
  std::optional<std::uint64_t> response_time_ms;

  static constexpr std::string_view JSON_NAME = "PortCheckResult";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::make_tuple(field("port", &PortCheckResult::port),
                           field("description", &PortCheckResult::description),
                           field("listening", &PortCheckResult::listening),
                           field("response_time_ms", &PortCheckResult::response_time_ms));
  }
};

struct DiagnosticsReport {
  std::string timestamp;
  std::string platform;
  std::string connection_state;
  std::optional<ActiveServerInfo> active_server;
  SidecarStatusInfo sidecar_status;
  std::vector<PortCheckResult> port_checks;
  std::optional<std::string> clash_api_response;
  std::string socks_proxy_test;
  std::string http_proxy_test;
  std::string socks_real_test;
  std::string http_real_test;
  std::optional<std::string> singbox_config;
  std::vector<std::string> singbox_output;
  std::string system_proxy;
  std::vector<std::string> errors;

  static constexpr std::string_view JSON_NAME = "DiagnosticsReport";
  static constexpr auto json_fields() {
    using base::json::field;
    using R = DiagnosticsReport;
    return std::make_tuple(
        field("timestamp", &R::timestamp), field("platform", &R::platform),
        field("connection_state", &R::connection_state), field("active_server", &R::active_server),
        field("sidecar_status", &R::sidecar_status), field("port_checks", &R::port_checks),
        field("clash_api_response", &R::clash_api_response),
        field("socks_proxy_test", &R::socks_proxy_test),
        field("http_proxy_test", &R::http_proxy_test),
        field("socks_real_test", &R::socks_real_test), field("http_real_test", &R::http_real_test),
        field("singbox_config", &R::singbox_config), field("singbox_output", &R::singbox_output),
        field("system_proxy", &R::system_proxy), field("errors", &R::errors));
  }
};

// What the report reads of the connection and the engine records, already in
// the report's words.
struct EngineSnapshot {
  // "Disconnected", "Connecting", "Connected", "Disconnecting" or "Error: {}".
  std::string connection_state = "Disconnected";
  std::optional<ActiveServerInfo> active_server;
  // "Starting", "Running", "Stopping", "Stopped" or "Error(\"...\")".
  std::string sidecar_status = "Stopped";
  std::optional<std::uint32_t> pid;
  // The engine's local ports and the controller secret in use, as the engine
  // record holds them.
  std::uint16_t socks_port = 1080;
  std::uint16_t http_port = 1081;
  std::uint16_t clash_api_port = 9090;
  std::string clash_api_secret;
};

// The snapshot of the running application: the managed connection record and
// engine record (their initial values where one is not managed). The one
// place that reads them.
EngineSnapshot engine_snapshot(const base::AppHandle& app);

// The first `n` bytes of `text` followed by "... (truncated)" when it is
// longer, cut at a character boundary; otherwise `text`.
std::string truncate_str(const std::string& text, std::size_t n);

// The last 50 lines of sing-box.log in `data_dir`, or one line saying why
// there are none.
std::vector<std::string> collect_singbox_logs(const std::filesystem::path& data_dir);

// Collects the report for `snapshot` and writes it; answers the file's path.
// While connected the ports checked are the active ones, otherwise the
// settings' proxy port P and P + 1.
base::runtime::Task<Result<std::string>> run_diagnostics(base::AppHandle app,
                                                         EngineSnapshot snapshot);

}  // namespace commands::diagnostics
