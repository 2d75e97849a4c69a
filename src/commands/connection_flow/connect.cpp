#include <algorithm>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "base/ip_address.h"
#include "base/log.h"
#include "base/utf8.h"
#include "commands/connection_flow/common.h"
#include "commands/connection_flow/flows.h"
#include "core/engine/sidecar.h"
#include "runtime/services.h"
#include "runtime/time.h"
#include "server/address.h"

namespace commands::connection_flow {
namespace {

using core::connection::ConnectionState;
using Kind = ConnectionState::Kind;

// The addresses the tunnel helper lets past the tunnel: every server address
// that is an IP literal after pre-resolution, sorted, each once.
std::vector<std::string> bypass_list(const std::vector<server::Server>& servers) {
  std::set<std::string> addresses;
  for (const server::Server& server : servers) {
    if (base::ip::parse(server.address)) addresses.insert(server.address);
  }
  return {addresses.begin(), addresses.end()};
}

// Snapshots 3 s after the connect, then every 30 s while Connected. It holds
// the application weakly and looks it up at each snapshot: a ticker of an
// ended connection keeps nothing of it alive, and ends once it is gone.
Task<void> snapshot_ticker(base::AppHandle::Weak weak, base::runtime::Clock& clock,
                           std::shared_ptr<const EngineOps> ops) {
  Task<bool> first = clock.wait_for(ops->first_snapshot_after);
  co_await std::move(first);
  if (const std::optional<base::AppHandle> app = weak.lock()) {
    ops->snapshot(*app, "after-tun-up");
  } else {
    co_return;
  }
  for (;;) {
    Task<bool> pause = clock.wait_for(ops->snapshot_period);
    co_await std::move(pause);
    const std::optional<base::AppHandle> app = weak.lock();
    if (!app) co_return;
    auto wrapper = app->state<ConnectionStateWrapper>();
    if (!wrapper || !(*wrapper)->manager.get_state().is(Kind::Connected)) co_return;
    ops->snapshot(*app, "periodic-30s");
  }
}

}  // namespace

Task<void> abandon_connection(base::AppHandle app, std::string message, bool announce_error) {
  FlowStates states;
  if (!states.find(app)) co_return;
  if (Result<std::shared_ptr<Connection>> owner = Connection::of(app)) (*owner)->end_leak_check();
  Task<void> stopping_tunnel = states.ops->stop_tunnel(app);
  co_await std::move(stopping_tunnel);
  Result<void> restored = proxy::restore_proxy(*states.proxy);
  if (!restored && restored.error().kind != ErrorKind::Absent) {
    base::log::error(LOG_TARGET, "[connection] Failed to restore the system proxy: {}",
                     restored.error().message);
    ::proxy::emit_system_proxy_error();
  }
  Task<Result<void>> stopping = states.ops->stop_engine(app);
  Result<void> stopped = co_await std::move(stopping);
  if (!stopped) {
    base::log::debug(LOG_TARGET, "[connection] engine stop after failure: {}",
                     stopped.error().message);
  }
  // The start time stays: the disconnect after the Error records the session.
  states.connection->manager.modify([&](core::connection::ConnectionStateInternal& record) {
    record.state = ConnectionState::error(message);
    record.active_server.reset();
  });
  if (announce_error) announce(app, "Error");
}

Task<bool> take_down_dead_engine(base::AppHandle app, std::optional<std::uint64_t> generation) {
  FlowStates states;
  if (!states.find(app)) co_return false;
  // A flow that runs meanwhile (a disconnect, a new connect, a switch) owns
  // the connection; racing it could stop the engine it starts. An engine end
  // is looked at again once the flow is over, since a connect may have gone
  // on past it.
  std::optional<OpGuard> held = states.connection->try_acquire_op();
  if (!held) {
    if (generation) {
      if (Result<std::shared_ptr<Connection>> owner = Connection::of(app)) {
        (*owner)->keep_pending_end(*generation);
      }
    }
    co_return false;
  }
  core::connection::ConnectionManager& manager = states.connection->manager;
  if (!manager.get_state().is(Kind::Connected)) co_return false;
  if (generation) {
    // A start since (a switch's restart) has an engine of its own.
    std::optional<std::uint64_t> current =
        states.engine->with([](core::sidecar::SidecarState& record) { return record.generation; });
    if (!current || *current != *generation) co_return false;
  }
  record_session(app, manager, manager.get_active_server());
  // The poller announces its own give-up.
  Task<void> abandoning =
      abandon_connection(app, std::string(core::traffic::ENGINE_DIED), generation.has_value());
  co_await std::move(abandoning);
  co_return true;
}

Task<void> settle_engine_end(base::AppHandle app) {
  Result<std::shared_ptr<Connection>> owner = Connection::of(app);
  if (!owner) co_return;
  std::optional<std::uint64_t> pending = (*owner)->take_pending_end();
  if (!pending) co_return;
  Task<bool> taking_down = take_down_dead_engine(app, *pending);
  co_await std::move(taking_down);
}

namespace connect {
namespace {

// The text of a connect that the quit cut short.
constexpr std::string_view QUITTING = "Connect cancelled: the application is quitting";

// Whether the quit has begun: a connect under way gives up at its next step.
bool quitting(const base::AppHandle& app) {
  Result<std::shared_ptr<Connection>> owner = Connection::of(app);
  return owner && (*owner)->closing();
}

// What a start of the engine runs on: the ports (in the engine record), the
// servers of the document and the document's file.
struct PreparedStart {
  AllocatedPorts ports;
  std::vector<server::Server> servers;
  std::string config_path;
};

// Allocates the ports, records them as the active ones, and writes the
// document for `server_id` on them.
Task<Result<PreparedStart>> prepare_start(base::AppHandle app, const FlowStates& states,
                                          const config::app_config::AppConfig& config,
                                          const std::string& server_id) {
  Result<AllocatedPorts> ports = states.ops->allocate_ports(app, config.proxy_port, 9090);
  if (!ports) {
    std::string message = "Port allocation failed: " + ports.error().message;
    base::log::error(LOG_TARGET, "{}", message);
    co_return Error{std::move(message)};
  }
  states.engine->set_active_ports(ports->socks, ports->http, ports->clash_api);

  PreparedStart prepared{.ports = *ports, .servers = {}, .config_path = {}};
  Task<Result<base::json::Value>> building =
      build_document(app, config, server_id, ports->socks, ports->clash_api, prepared.servers);
  Result<base::json::Value> document = co_await std::move(building);
  if (!document) co_return document.error();

  Result<std::filesystem::path> dir = app.app_data_dir();
  if (!dir) co_return Error{"Failed to resolve app data dir: " + dir.error().message};
  std::error_code made;
  std::filesystem::create_directories(*dir, made);
  if (made) co_return Error{"Failed to create app data dir: " + made.message()};
  const std::filesystem::path config_file = *dir / base::utf8::to_path(CONFIG_FILE);
  if (Result<void> written = write_engine_config(config_file, *document); !written) {
    co_return Error{"Failed to write config file: " + written.error().message};
  }
  prepared.config_path = base::utf8::path_text(config_file);
  co_return prepared;
}

// The steps after the announcement; any error they return is the connect's
// failure. `engine_started` tells the caller whether there is an engine (or a
// half-started one) to stop.
Task<Result<void>> connect_steps(base::AppHandle app, const FlowStates& states,
                                 const server::Server& server,
                                 std::chrono::steady_clock::time_point start,
                                 bool& engine_started) {
  core::connection::ConnectionManager& manager = states.connection->manager;
  const EngineOps& ops = *states.ops;
  const std::string& server_id = server.id;

  Result<config::app_config::AppConfig> config = config::app_config::get_config(app);
  if (!config) co_return config.error();
  const bool tun_mode = config->tun_mode;

  Task<Result<PreparedStart>> preparing = prepare_start(app, states, *config, server_id);
  Result<PreparedStart> prepared = co_await std::move(preparing);
  if (!prepared) co_return prepared.error();
  if (quitting(app)) co_return Error{std::string(QUITTING)};
  if (tun_mode) {
    // A host name the tunnel helper cannot let past would send the engine's
    // own connection to the server back into the tunnel.
    // (A zoned link-local address needs no bypass: its interface's route is
    // the more specific.)
    for (const server::Server& listed : prepared->servers) {
      if (listed.id != server_id || server::is_address_literal(listed.address)) continue;
      std::string warning = fmt::format(
          "Server {} ({}) could not be resolved; in TUN mode its traffic would loop through the "
          "tunnel",
          listed.name, server::display_host(listed.address));
      base::log::warn(LOG_TARGET, "[connect] {}", warning);
      states.log("error", warning);
    }
  }

  if (tun_mode) {
    if (Result<void> capable = ops.ensure_tun_capability(app); !capable) {
      co_return capable.error();
    }
  }
  Task<void> clearing = ops.clear_leftovers(app);
  co_await std::move(clearing);
  if (tun_mode) {
    Task<void> removing = ops.remove_wintun_adapter(app);
    co_await std::move(removing);
  }
  if (quitting(app)) co_return Error{std::string(QUITTING)};

  // A start that fails half-way may leave a process behind.
  engine_started = true;
  Task<Result<void>> starting = ops.start_engine(app, prepared->config_path, tun_mode);
  Result<void> started = co_await std::move(starting);
  if (!started && started.error().kind == ErrorKind::PortBusy) {
    // Ports are only probed, never held: something may take one before the
    // engine binds it. Fresh ports, once.
    std::string warning = fmt::format(
        "sing-box could not listen on its ports ({}); allocating them again and retrying once",
        started.error().message);
    base::log::warn(LOG_TARGET, "[connect] {}", warning);
    states.log("warning", warning);
    Task<Result<PreparedStart>> again = prepare_start(app, states, *config, server_id);
    prepared = co_await std::move(again);
    if (!prepared) co_return prepared.error();
    Task<Result<void>> retrying = ops.start_engine(app, prepared->config_path, tun_mode);
    started = co_await std::move(retrying);
  }
  if (!started) {
    std::string message = "Failed to start sing-box: " + started.error().message;
    base::log::error(LOG_TARGET, "{}", message);
    co_return Error{std::move(message)};
  }
  if (quitting(app)) co_return Error{std::string(QUITTING)};

  if (tun_mode) {
    Task<Result<void>> starting_helper =
        ops.start_tunnel(app, bypass_list(prepared->servers), prepared->ports.socks);
    Result<void> helper = co_await std::move(starting_helper);
    if (!helper) {
      base::log::error(LOG_TARGET, "[connect] Step 6b: tun2proxy failed to start: {}",
                       helper.error().message);
      std::string message = "tun2proxy sidecar failed to start: " + helper.error().message;
      co_return Error{std::move(message)};
    }
    auto& clock = app.services().clock();
    const auto deadline = clock.now() + ops.tunnel_ready_timeout;
    bool ready = false;
    TunnelStatus status;
    while (clock.now() < deadline) {
      if (quitting(app)) co_return Error{std::string(QUITTING)};
      status = ops.tunnel_status(app);
      if (status.ready) {
        ready = true;
        break;
      }
      if (!status.alive) break;
      Task<bool> pause = clock.wait_for(ops.tunnel_ready_poll);
      co_await std::move(pause);
    }
    if (!ready) {
      base::log::error(LOG_TARGET,
                       "[connect] Step 6c: tun2proxy did not signal ready in {} ms; nothing would "
                       "pass through the tunnel",
                       ops.tunnel_ready_timeout.count());
      std::string message = "tun2proxy did not become ready";
      if (!status.output_tail.empty()) message += "; stderr tail:\n" + status.output_tail;
      co_return Error{std::move(message)};
    }
  }

  if (quitting(app)) co_return Error{std::string(QUITTING)};
  ops.network_reset(app, "post-sidecar-start");

  if (!tun_mode) {
    Result<void> installed =
        proxy::install_proxy_manager(app, *states.proxy, prepared->ports.socks);
    if (!installed) co_return installed.error();
  }

  manager.set_state(core::connection::CONNECTED);
  manager.set_started_at(base::format_rfc3339_utc(app.services().clock().utc_now()));
  manager.reset_traffic();
  announce(app, "Connected");
  states.log("info",
             fmt::format("Connected to {} in {}s", server_text(server), seconds_since(start)));

  app.services().runtime().spawn(snapshot_ticker(app.weak(), app.services().clock(), states.ops),
                                 std::string(LOG_TARGET), "[netsnap]");
  std::shared_ptr<core::tunnel_check::CheckTicket> ticket;
  if (Result<std::shared_ptr<Connection>> owner = Connection::of(app)) {
    ticket = (*owner)->begin_leak_check();
  }
  core::tunnel_check::start_check(app, prepared->ports.socks, tun_mode, ops.tunnel_check,
                                  std::move(ticket));
  (void)config::app_config::set_last_server_id(app, server_id);  // a lost id costs nothing
  core::traffic::PollerOptions poller = ops.poller;
  if (!poller.connection) poller.connection = connection_of;
  if (!poller.engine) {
    // Weakly, as the poller holds the rest: the record is a part of the
    // connection's owner.
    poller.engine = [engine = std::weak_ptr<sidecar_commands::SidecarState>(states.engine)](
                        const base::AppHandle&) {
      return std::shared_ptr<const core::sidecar::SidecarLock>(engine.lock());
    };
  }
  poller.on_engine_dead = [](base::AppHandle dead) -> Task<bool> {
    Task<bool> taking_down = take_down_dead_engine(dead, std::nullopt);
    co_return co_await std::move(taking_down);
  };
  // The poller runs on the connection's strand like the flows: its reading of
  // the state and its give-up are ordered with theirs.
  if (Result<std::shared_ptr<Connection>> owner = Connection::of(app)) {
    (*owner)->spawn(core::traffic::run_poller(app, std::move(poller)), std::string(LOG_TARGET),
                    "[traffic-poll]");
  }
  co_return Result<void>{};
}

Task<Result<void>> run_on_strand(base::AppHandle app, std::string server_id) {
  const auto start = std::chrono::steady_clock::now();
  FlowStates states;
  if (Result<void> found = states.find(app); !found) co_return found.error();
  core::connection::ConnectionManager& manager = states.connection->manager;

  std::optional<OpGuard> guard = states.connection->try_acquire_op();
  if (!guard) {
    base::log::warn(LOG_TARGET,
                    "[connect] Refused: another op already running (state={}). This usually "
                    "means the user clicked twice or UI emitted duplicate connect.",
                    manager.get_state().debug_text());
    co_return Error{"Connection attempt already in progress, please wait"};
  }
  if (quitting(app)) co_return Error{std::string(QUITTING)};
  // A second connection over a live one would leave the first engine, poller
  // and system proxy without an owner.
  if (ConnectionState state = manager.get_state(); state.is(Kind::Connected)) {
    base::log::warn(LOG_TARGET, "[connect] Refused: already connected (state={})",
                    state.debug_text());
    co_return Error{"Already connected, disconnect first"};
  }
  // A connection that ended in Error kept its start time for the disconnect
  // after it; a connect in its place ends that session first, and its leak
  // check.
  record_session(app, manager, manager.get_active_server());
  if (Result<std::shared_ptr<Connection>> owner = Connection::of(app)) (*owner)->end_leak_check();
  app.services().runtime().spawn_blocking(
      [app, ops = states.ops] { ops->snapshot(app, "before-connect"); }, std::string(LOG_TARGET),
      "[netsnap]");
  Result<server::Server> server = server::get_server(app, server_id);
  if (!server) co_return server.error();
  // From here on every end without an engine start lets go of what this took.
  states.ops->prepare_engine(app);

  manager.set_state(core::connection::CONNECTING);
  states.ops->reset_upstream(app, false);
  manager.set_active_server(server->clone());
  announce(app, "Connecting");
  states.log("info", "Connecting to " + server_text(*server));

  bool engine_started = false;
  Task<Result<void>> steps = connect_steps(app, states, *server, start, engine_started);
  Result<void> connected = co_await std::move(steps);
  if (connected) co_return connected;
  // Every failure after the announcement ends in Error with nothing left
  // running, and the activity log says why.
  const std::string message = connected.error().message;
  states.log("error", message);
  if (engine_started) {
    Task<void> abandoning = abandon_connection(app, message, true);
    co_await std::move(abandoning);
  } else {
    // On Windows the engine's file is the user's to replace or delete by the
    // time the connect replies.
    Task<void> releasing = states.ops->release_engine(app);
    co_await std::move(releasing);
    manager.modify([&](core::connection::ConnectionStateInternal& record) {
      record.state = ConnectionState::error(message);
      record.active_server.reset();
    });
    announce(app, "Error");
  }
  co_return connected;
}

}  // namespace

Task<Result<void>> run(base::AppHandle app, std::string server_id) {
  Task<Result<void>> connecting = run_on_strand(app, std::move(server_id));
  co_return co_await on_connection_strand(app, std::move(connecting));
}

}  // namespace connect
}  // namespace commands::connection_flow
