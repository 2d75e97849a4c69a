#include "server/server.h"

#include <algorithm>

#include <fmt/format.h>

#include "config/fast_read.h"
#include "config/storage.h"
#include "server/address.h"

namespace server {
namespace {

Error not_found(const std::string& id) { return Error{fmt::format("Server {} not found", id)}; }

// servers.json is read on every list and rewritten on every change; most reads
// find the text this process wrote or read last, and a text changed outside
// (well formed, as a rule) is read with simdjson.
config::storage::CachedStore<ServerStore>& store_file() {
  static config::storage::CachedStore<ServerStore> cache(
      &config::fast_read::read_text<ServerStore>);
  return cache;
}

Result<ServerStore> read_store(const base::AppHandle& app) {
  auto dir = config::storage::ensure_data_dir(app);
  if (!dir) return dir.error();
  return store_file().read(servers_path(*dir));
}

using Edit = config::storage::CachedStore<ServerStore>::Edit;

// The locked read-modify-write cycle shared by every writing operation. A
// step that changes one server says which in `edit`; any other change leaves
// it Whole. The step runs again on a fresh read when the file changed from
// outside meanwhile.
template <class Step>
Result<void> locked_cycle(const base::AppHandle& app, const Step& step) {
  return servers_lock().run([&]() -> Result<void> {
    auto dir = config::storage::ensure_data_dir(app);
    if (!dir) return dir.error();
    return store_file().modify(servers_path(*dir), [&](ServerStore& store, Edit& edit) {
      return step(store.servers, edit);
    });
  });
}

// What add and update refuse in a record of its own: an id the document
// cannot name the server by, an address no dialer can use.
std::optional<Error> check_record(const Server& server) {
  if (server.id.empty()) return Error{"Server id is empty"};
  return check_address(server.address);
}

Server* find_first(std::vector<Server>& servers, const std::string& id) {
  auto it =
      std::find_if(servers.begin(), servers.end(), [&](const Server& s) { return s.id == id; });
  return it == servers.end() ? nullptr : &*it;
}

}  // namespace

base::PoisonLock& servers_lock() {
  static base::PoisonLock lock("servers");
  return lock;
}

std::filesystem::path servers_path(const std::filesystem::path& data_dir) {
  return data_dir / "servers.json";
}

Result<std::vector<Server>> list_servers(const base::AppHandle& app) {
  auto store = read_store(app);
  if (!store) return store.error();
  return std::move(store->servers);
}

Result<Server> get_server(const base::AppHandle& app, const std::string& id) {
  auto store = read_store(app);
  if (!store) return store.error();
  if (Server* found = find_first(store->servers, id)) return std::move(*found);
  return not_found(id);
}

Result<std::vector<Server>> list_servers_by_subscription(const base::AppHandle& app,
                                                         const std::string& subscription_id) {
  auto store = read_store(app);
  if (!store) return store.error();
  std::vector<Server> out;
  for (Server& s : store->servers) {
    if (s.subscription_id == subscription_id) out.push_back(std::move(s));
  }
  return out;
}

std::optional<Error> check_can_add(const std::vector<Server>& servers, const Server& server) {
  // The id pass covers the whole list first, so an equal id wins over an equal endpoint.
  for (const Server& s : servers) {
    if (s.id == server.id) return Error{fmt::format("Server with id {} already exists", server.id)};
  }
  for (const Server& s : servers) {
    if (s.address == server.address && s.port == server.port && s.protocol == server.protocol &&
        s.uuid == server.uuid && s.password == server.password) {
      return Error{fmt::format("Server {}:{} ({}) already exists", server.address, server.port,
                               server.protocol)};
    }
  }
  return std::nullopt;
}

Result<void> add_server(const base::AppHandle& app, const Server& server) {
  if (auto refused = check_record(server)) return *refused;
  return locked_cycle(app, [&](std::vector<Server>& servers, Edit& edit) -> Result<void> {
    if (auto refused = check_can_add(servers, server)) return *refused;
    servers.push_back(server.clone());
    edit.kind = Edit::Kind::Append;
    return {};
  });
}

Result<void> update_server(const base::AppHandle& app, const Server& server) {
  if (auto refused = check_record(server)) return *refused;
  return locked_cycle(app, [&](std::vector<Server>& servers, Edit& edit) -> Result<void> {
    Server* found = find_first(servers, server.id);
    if (found == nullptr) return not_found(server.id);
    *found = server.clone();
    edit = {Edit::Kind::Replace, static_cast<std::size_t>(found - servers.data())};
    return {};
  });
}

Result<void> delete_server(const base::AppHandle& app, const std::string& id) {
  return locked_cycle(app, [&](std::vector<Server>& servers, Edit& edit) -> Result<void> {
    const Server* first = find_first(servers, id);
    if (first == nullptr) return not_found(id);
    const auto index = static_cast<std::size_t>(first - servers.data());
    const auto removed = std::erase_if(servers, [&](const Server& s) { return s.id == id; });
    if (removed == 1) edit = {Edit::Kind::Remove, index};
    return {};
  });
}

Result<void> mutate_server(const base::AppHandle& app, const std::string& id,
                           const std::function<void(Server&)>& change) {
  return locked_cycle(app, [&](std::vector<Server>& servers, Edit& edit) -> Result<void> {
    Server* found = find_first(servers, id);
    if (found == nullptr) return not_found(id);
    change(*found);
    edit = {Edit::Kind::Replace, static_cast<std::size_t>(found - servers.data())};
    return {};
  });
}

Result<void> delete_servers_by_subscription(const base::AppHandle& app,
                                            const std::string& subscription_id) {
  return locked_cycle(app, [&](std::vector<Server>& servers, Edit&) -> Result<void> {
    std::erase_if(servers, [&](const Server& s) { return s.subscription_id == subscription_id; });
    return {};
  });
}

Result<void> modify_servers(const base::AppHandle& app,
                            const std::function<Result<void>(std::vector<Server>&)>& change) {
  return locked_cycle(app, [&](std::vector<Server>& servers, Edit&) { return change(servers); });
}

void mark_ping_failed(Server& server) {
  server.ping.reset();
  server.status = "unavailable";
}

void mark_ping_ok(Server& server, std::uint64_t milliseconds) {
  server.ping = milliseconds;
  server.status = "available";
}

void mark_url_test(Server& server, std::uint64_t milliseconds) {
  server.url_test_latency = milliseconds;
}

}  // namespace server
