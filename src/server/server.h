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
#include <tuple>
#include <vector>

#include "base/app_handle.h"
#include "base/json_record.h"
#include "base/poison_lock.h"
#include "base/result.h"
#include "config/storage.h"
#include "subscription/formats.h"

namespace server {

struct Server;

// One field of Server: its JSON form, and for a connection field the member of
// a parsed link or document entry that fills it (null for the store's own
// bookkeeping: id, subscription, latencies, status, time added, favourite).
template <class V>
struct ServerField {
  base::json::Field<Server, V> json;
  V subscription::formats::ParsedServer::*link = nullptr;
};

template <class V>
constexpr ServerField<V> bookkeeping(base::json::Field<Server, V> json) {
  return {json, nullptr};
}

template <class V>
constexpr ServerField<V> from_link(base::json::Field<Server, V> json,
                                   V subscription::formats::ParsedServer::*link) {
  return {json, link};
}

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
  // TUIC only: the TLS application protocols, comma-separated as in a link
  // ("h3"; "h3,spdy/3.1").
  std::optional<std::string> alpn;

  // An independent deep copy.
  Server clone() const { return *this; }

  friend bool operator==(const Server&, const Server&) = default;

  // Every field, once, in declaration order: the JSON reading and writing and
  // the copy of a parsed link (server::manager::apply_parsed_fields) both go
  // by this list.
  static constexpr auto fields() {
    using base::json::field;
    using P = subscription::formats::ParsedServer;
    constexpr auto R = base::json::Missing::Required;
    constexpr auto A = base::json::Missing::Absent;
    constexpr auto D = base::json::Missing::Default;
    return std::make_tuple(
        bookkeeping(field("id", &Server::id, R)),
        from_link(field("name", &Server::name, R), &P::name),
        from_link(field("address", &Server::address, R), &P::address),
        from_link(field("port", &Server::port, R), &P::port),
        from_link(field("protocol", &Server::protocol, R), &P::protocol),
        bookkeeping(field("subscription_id", &Server::subscription_id, A)),
        from_link(field("uuid", &Server::uuid, A), &P::uuid),
        from_link(field("tls", &Server::tls, A), &P::tls),
        from_link(field("transport_type", &Server::transport_type, A), &P::transport_type),
        from_link(field("sni", &Server::sni, A), &P::sni),
        from_link(field("fingerprint", &Server::fingerprint, A), &P::fingerprint),
        from_link(field("flow", &Server::flow, A), &P::flow),
        from_link(field("ws_path", &Server::ws_path, A), &P::ws_path),
        from_link(field("ws_host", &Server::ws_host, A), &P::ws_host),
        from_link(field("grpc_service_name", &Server::grpc_service_name, A), &P::grpc_service_name),
        from_link(field("reality_public_key", &Server::reality_public_key, A),
                  &P::reality_public_key),
        from_link(field("reality_short_id", &Server::reality_short_id, A), &P::reality_short_id),
        bookkeeping(field("ping", &Server::ping, A)),
        bookkeeping(field("url_test_latency", &Server::url_test_latency, A)),
        bookkeeping(field("status", &Server::status, R)),
        bookkeeping(field("added_at", &Server::added_at, R)),
        bookkeeping(field("favorite", &Server::favorite, D)),
        from_link(field("password", &Server::password, D), &P::password),
        from_link(field("method", &Server::method, D), &P::method),
        from_link(field("alter_id", &Server::alter_id, D), &P::alter_id),
        from_link(field("vmess_security", &Server::vmess_security, D), &P::vmess_security),
        from_link(field("obfs_type", &Server::obfs_type, D), &P::obfs_type),
        from_link(field("obfs_password", &Server::obfs_password, D), &P::obfs_password),
        from_link(field("congestion_control", &Server::congestion_control, D),
                  &P::congestion_control),
        from_link(field("alpn", &Server::alpn, D), &P::alpn));
  }

  static constexpr std::string_view JSON_NAME = "Server";
  static constexpr auto json_fields() {
    return std::apply([](const auto&... each) { return std::make_tuple(each.json...); }, fields());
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

// Appends `server`; refuses an empty id ("Server id is empty"), an address
// the engine cannot dial (server::check_address, server/address.h), a
// repeated id ("Server with id {} already exists") or endpoint ("Server
// {}:{} ({}) already exists").
Result<void> add_server(const base::AppHandle& app, const Server& server);
// Replaces the first server with the same id, in place; "Server {} not found",
// and the refusals of an empty id and an undialable address as add_server.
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
