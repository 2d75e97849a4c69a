#pragma once

// The user's proxy servers: the `Server` record, its `servers.json` document
// `ServerStore`, and the store operations that every other module uses. The
// store keeps nothing in memory: each operation reads the whole file, and the
// writing ones rewrite it whole while holding the process-wide servers lock,
// so their read-modify-write cycles never interleave. Any thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/app_handle.h"
#include "base/json_record.h"
#include "base/poison_lock.h"
#include "base/result.h"
#include "config/storage.h"

namespace server {

// One proxy server. Field order is the JSON key order and the positional form.
struct Server {
  std::string id;
  std::string name;
  std::string address;
  std::uint16_t port = 0;
  std::string protocol;  // "ss", "vmess", "vless", "trojan", "tuic", "hysteria2"
  std::optional<std::string> subscription_id;
  std::optional<std::string> uuid;
  std::optional<bool> tls;
  std::optional<std::string> transport_type;
  std::optional<std::string> sni;
  std::optional<std::string> fingerprint;
  std::optional<std::string> flow;
  std::optional<std::string> ws_path;
  std::optional<std::string> ws_host;
  std::optional<std::string> grpc_service_name;
  std::optional<std::string> reality_public_key;
  std::optional<std::string> reality_short_id;
  std::optional<std::uint64_t> ping;              // ms, last successful TCP test
  std::optional<std::uint64_t> url_test_latency;  // ms, last successful URL test
  std::string status;                             // "available" or "unavailable"
  std::string added_at;                           // RFC 3339, UTC
  bool favorite = false;
  std::optional<std::string> password;
  std::optional<std::string> method;
  std::optional<std::uint32_t> alter_id;
  std::optional<std::string> vmess_security;
  std::optional<std::string> obfs_type;
  std::optional<std::string> obfs_password;
  std::optional<std::string> congestion_control;

  // An independent deep copy.
  Server clone() const { return *this; }

  friend bool operator==(const Server&, const Server&) = default;

  static constexpr std::string_view JSON_NAME = "Server";
  static constexpr auto json_fields() {
    using base::json::field;
    constexpr auto R = base::json::Missing::Required;
    constexpr auto A = base::json::Missing::Absent;
    constexpr auto D = base::json::Missing::Default;
    return std::make_tuple(
        field("id", &Server::id, R), field("name", &Server::name, R),
        field("address", &Server::address, R), field("port", &Server::port, R),
        field("protocol", &Server::protocol, R),
        field("subscription_id", &Server::subscription_id, A), field("uuid", &Server::uuid, A),
        field("tls", &Server::tls, A), field("transport_type", &Server::transport_type, A),
        field("sni", &Server::sni, A), field("fingerprint", &Server::fingerprint, A),
        field("flow", &Server::flow, A), field("ws_path", &Server::ws_path, A),
        field("ws_host", &Server::ws_host, A),
        field("grpc_service_name", &Server::grpc_service_name, A),
        field("reality_public_key", &Server::reality_public_key, A),
        field("reality_short_id", &Server::reality_short_id, A), field("ping", &Server::ping, A),
        field("url_test_latency", &Server::url_test_latency, A),
        field("status", &Server::status, R), field("added_at", &Server::added_at, R),
        field("favorite", &Server::favorite, D), field("password", &Server::password, D),
        field("method", &Server::method, D), field("alter_id", &Server::alter_id, D),
        field("vmess_security", &Server::vmess_security, D),
        field("obfs_type", &Server::obfs_type, D),
        field("obfs_password", &Server::obfs_password, D),
        field("congestion_control", &Server::congestion_control, D));
  }
};

// The document of servers.json: the servers in file order.
struct ServerStore {
  std::vector<Server> servers;

  static constexpr std::string_view JSON_NAME = "ServerStore";
  static constexpr std::string_view STORE_TYPE_NAME = "tessal_lib::server::ServerStore";
  static constexpr auto json_fields() {
    return std::make_tuple(base::json::field("servers", &ServerStore::servers));
  }
};

// The servers lock: serialises every writer of servers.json.
base::PoisonLock& servers_lock();

// The application-data directory joined with "servers.json".
std::filesystem::path servers_path(const std::filesystem::path& data_dir);

Result<std::vector<Server>> list_servers(const base::AppHandle& app);
// A copy of the first server with `id`; "Server {} not found".
Result<Server> get_server(const base::AppHandle& app, const std::string& id);
// The servers whose subscription_id equals `subscription_id`, in file order.
Result<std::vector<Server>> list_servers_by_subscription(const base::AppHandle& app,
                                                         const std::string& subscription_id);

// Appends `server`; refuses a repeated id ("Server with id {} already exists")
// or endpoint ("Server {}:{} ({}) already exists").
Result<void> add_server(const base::AppHandle& app, const Server& server);
// Replaces the first server with the same id, in place; "Server {} not found".
Result<void> update_server(const base::AppHandle& app, const Server& server);
// Removes every server with `id`; "Server {} not found" when there is none.
Result<void> delete_server(const base::AppHandle& app, const std::string& id);
// Applies `change` to the first server with `id`, in place; "Server {} not found".
Result<void> mutate_server(const base::AppHandle& app, const std::string& id,
                           const std::function<void(Server&)>& change);
// Removes every server of the subscription; writes the file even when none matched.
Result<void> delete_servers_by_subscription(const base::AppHandle& app,
                                            const std::string& subscription_id);

// Runs `change` over the whole list under the servers lock and writes the
// file once if it succeeds; nothing is written when it fails. For callers that
// change many servers in one operation (subscription import and refresh).
Result<void> modify_servers(const base::AppHandle& app,
                            const std::function<Result<void>(std::vector<Server>&)>& change);

// The store's duplicate tests, for callers that apply many additions in one
// modify_servers cycle: the error add_server would return, or nothing.
std::optional<Error> check_can_add(const std::vector<Server>& servers, const Server& server);

// The in-place changes the latency tests make.
void mark_ping_failed(Server& server);
void mark_ping_ok(Server& server, std::uint64_t milliseconds);
void mark_url_test(Server& server, std::uint64_t milliseconds);

}  // namespace server

template <>
struct config::storage::StoreTraits<server::ServerStore> {
  static constexpr std::string_view type_name = server::ServerStore::STORE_TYPE_NAME;
  static constexpr bool log_content = false;  // Passwords.
};
