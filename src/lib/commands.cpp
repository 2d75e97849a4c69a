/*
 * Holds the table that ties each command name to a kind and a body, and the lookup that runs one
 * row for a call. A call enters at dispatch_command, find_command picks the row, and run_command
 * executes its lambda. That lambda hands a body and a list of argument descriptors to Call::run,
 * which reads the arguments before the body sees them. The bodies are thin: they forward to the
 * stores, the connection flow, the proxy or the engine. The managed states they share must be
 * registered through manage_command_states first, otherwise a row that takes such a state answers
 * with an error.
 */
#include "lib/commands.h"

#include "commands/connection_flow/connection_flow.h"
#include "commands/connection_flow/flows.h"
#include "commands/connection_flow/owner.h"
#include "commands/diagnostics.h"
#include "commands/proxy.h"
#include "commands/server.h"
#include "commands/sidecar_commands.h"
#include "commands/subscription.h"
#include "commands/update.h"
#include "config/app_config.h"
#include "core/activity/logs.h"
#include "core/activity/memory.h"
#include "core/activity/stats.h"
#include "core/activity/traffic.h"
#include "core/engine/sidecar.h"
#include "core/tunnel/tun2proxy_runner.h"
#include "lib/build_info.h"
#include "lib/command_names.h"
#include "lib/setup.h"
#include "platform/local_port.h"
#include "routing/presets.h"
#include "routing/routing.h"
#include "server/server.h"
#include "subscription/subscription.h"
#include "tray/tray.h"

namespace lib {
namespace {

namespace names = command_names;
namespace sidecar_commands = commands::sidecar_commands;
using command_args::DataFilePath;
using command_args::OptionalFlag;
using command_args::Port;
using command_args::ProxyPort;
using command_args::Record;
using command_args::SettingsRecord;
using command_args::State;
using command_args::Text;
using command_args::TextList;
namespace flow = commands::connection_flow;
using commands::proxy::ProxyState;
using commands::sidecar_commands::SidecarState;
using config::app_config::AppConfig;
using core::logs::LogManager;
using core::stats::StatsManager;

constexpr CommandKind SPOT = CommandKind::Spot;
constexpr CommandKind TASK = CommandKind::Task;

// The reply of get_active_ports.
struct ActivePorts {
  std::uint16_t socks = 0;
  std::uint16_t http = 0;
  std::uint16_t clash_api = 0;

  static constexpr std::string_view JSON_NAME = "ActivePorts";
  static constexpr auto json_fields() {
    using base::json::field;
    // The order of the fields is the order of the keys in the reply, for example
    // {"socks":1080,"http":1081,"clash_api":9090}. Reordering them changes the text the caller
    // receives.
    return std::make_tuple(field("socks", &ActivePorts::socks), field("http", &ActivePorts::http),
                           field("clash_api", &ActivePorts::clash_api));
  }
};

ActivePorts get_active_ports(const std::shared_ptr<SidecarState>& engine) {
  // The braces fill ActivePorts by position, and the three members have the same type, so a
  // swapped order would compile and silently report a port under the wrong key.
  return {engine->ACTIVE_SOCKS_PORT, engine->ACTIVE_HTTP_PORT, engine->CLASH_API_PORT};
}

// Commands that set the system proxy or connect wait until the start-up
// clean-up has put back what a crashed run left (a handle without the gate has
// no clean-up to wait for). The spot command waits on the thread that answers
// it, never one of the runtime's.
void wait_for_startup_cleanup(const base::AppHandle& app) {
  // The state lookup yields something that may be empty and otherwise holds a pointer to the gate,
  // hence the test first and then the two dereferences.
  if (auto gate = app.state<setup::StartupCleanup>()) (*gate)->wait();
}

// The connect of a task row: the wait for the clean-up holds no worker, since
// the clean-up runs on those workers too.
base::runtime::Task<Result<void>> connect_after_startup_cleanup(base::AppHandle app,
                                                                std::string server_id) {
  // Both parameters are taken by value, so they live in the coroutine's frame and survive the
  // suspension below. References could dangle, because the row's lambda has returned by the time
  // the gate opens.
  if (auto gate = app.state<setup::StartupCleanup>()) {
    base::runtime::Task<void> opening = (*gate)->opened();
    co_await std::move(opening);
  }
  // The connect task is created only after the gate has opened, so nothing of the connection flow
  // begins during the clean-up. Several waiting calls may get here together; the flow itself then
  // decides which one proceeds.
  base::runtime::Task<Result<void>> connecting = flow::connect::run(app, std::move(server_id));
  co_return co_await std::move(connecting);
}

// The stored proxy port P of a connection, which needs P + 1 for its HTTP
// inbound too. Read after the command's own arguments.
struct ConfiguredProxyPort {
  // Works as an argument descriptor: an error returned here ends the call before its body runs. A
  // failure to load the settings is passed on with its own text.
  Result<std::uint16_t> read(const command_args::CallView& call) const {
    Result<AppConfig> config = config::app_config::get_config(call.app);
    if (!config) return config.error();
    // The HTTP inbound takes the next port, and 65535 + 1 does not fit in 16 bits. With 65534 the
    // HTTP port is 65535, the last one that exists, so that value passes.
    if (config->proxy_port == 65535) {
      return Error{
          "Proxy port 65535 leaves no room for the HTTP port (the next one); choose a port up "
          "to 65534 in the settings"};
    }
    return config->proxy_port;
  }
};

// The descriptors after a body match its parameters by position, and they are read from left to
// right, the first failure being the answer. The quoted text in a payload descriptor is the key
// the caller must send, so renaming it breaks callers. The name in a State descriptor is not
// looked up in the payload: that value comes from the managed states.
constexpr CommandRow WIRED[] = {
    {names::START_SIDECAR, TASK,
     [](Call& c) {
       // Both payload arguments may be absent or null. An absent path reaches start_sidecar as an
       // empty optional, and an absent tunMode counts as false.
       return c.run(
           [&](const std::optional<std::filesystem::path>& path, std::optional<bool> tun_mode,
               const std::shared_ptr<SidecarState>& state) {
             // Start, stop and restart pass their task to on_connection_strand instead of
             // returning it directly, while the status, integrity and capability rows do not. Keep
             // the wrapping on a row that changes the engine, so that it stays in line with the
             // other work on that strand.
             return flow::on_connection_strand(
                 c.app(),
                 sidecar_commands::start_sidecar(c.app(), state, path, tun_mode.value_or(false)));
           },
           DataFilePath{"configPath"}, OptionalFlag{"tunMode"}, State<SidecarState>{"state"});
     }},
    {names::STOP_SIDECAR, TASK,
     [](Call& c) {
       return c.run(
           [&](const std::shared_ptr<SidecarState>& state) {
             return flow::on_connection_strand(c.app(), sidecar_commands::stop_sidecar(state));
           },
           State<SidecarState>{"state"});
     }},
    {names::RESTART_SIDECAR, TASK,
     [](Call& c) {
       // Unlike start, restart reads no tunMode. A caller that sends one gets no error, since keys
       // that no descriptor reads are ignored.
       return c.run(
           [&](const std::optional<std::filesystem::path>& path,
               const std::shared_ptr<SidecarState>& state) {
             return flow::on_connection_strand(
                 c.app(), sidecar_commands::restart_sidecar(c.app(), state, path));
           },
           DataFilePath{"configPath"}, State<SidecarState>{"state"});
     }},
    {names::SIDECAR_STATUS, TASK,
     [](Call& c) {
       return c.run(
           [](const std::shared_ptr<SidecarState>& state) {
             return sidecar_commands::sidecar_status(*state);
           },
           State<SidecarState>{"state"});
     }},
    {names::VERIFY_SIDECAR_INTEGRITY, TASK,
     [](Call& c) {
       return c.run([&] { return sidecar_commands::verify_sidecar_integrity(c.app()); });
     }},
    {names::CHECK_TUN_CAPABILITY, TASK,
     [](Call& c) {
       return c.run([&] { return sidecar_commands::check_tun_capability(c.app()); });
     }},
    {names::ENSURE_TUN_CAPABILITY, TASK,
     [](Call& c) {
       return c.run([&] {
         // The exit callback holds the host application and not `c`, so it does not depend on the
         // call object. It posts the exit through on_ui, because this row is a task and the
         // callback need not run on the UI thread.
         host::App& application = c.application();
         return sidecar_commands::ensure_tun_capability(c.app(), [&application](int code) {
           application.on_ui([&application, code] { application.exit(code); });
         });
       });
     }},
    {names::GET_CONFIG, SPOT,
     [](Call& c) { return c.run([&] { return config::app_config::get_config(c.app()); }); }},
    {names::UPDATE_CONFIG, SPOT,
     [](Call& c) {
       // With `keys`, only the settings the page changed are written.
       return c.run(
           [&](const AppConfig& config, const std::optional<std::vector<std::string>>& keys) {
             // The choice depends on whether `keys` is present, not on whether it holds anything:
             // an empty list still takes the overload with keys and does not fall back to writing
             // the whole record.
             return keys ? config::app_config::update_config(c.app(), config, *keys)
                         : config::app_config::update_config(c.app(), config);
           },
           SettingsRecord{"config"}, command_args::Optional<std::vector<std::string>>{"keys"});
     }},
    {names::LIST_SUBSCRIPTIONS, SPOT,
     [](Call& c) { return c.run([&] { return subscription::list_subscriptions(c.app()); }); }},
    {names::ADD_SUBSCRIPTION, SPOT,
     [](Call& c) {
       // The payload object is decoded into the record before the body runs, so a payload that
       // cannot be decoded never reaches the store.
       return c.run(
           [&](const subscription::Subscription& record) {
             return subscription::add_subscription(c.app(), record);
           },
           Record<subscription::Subscription>{"subscription"});
     }},
    {names::UPDATE_SUBSCRIPTION, SPOT,
     [](Call& c) {
       return c.run(
           [&](const subscription::Subscription& record) {
             return subscription::update_subscription(c.app(), record);
           },
           Record<subscription::Subscription>{"subscription"});
     }},
    {names::DELETE_SUBSCRIPTION, SPOT,
     [](Call& c) {
       return c.run(
           [&](const std::string& id) { return subscription::delete_subscription(c.app(), id); },
           Text{"id"});
     }},
    {names::LIST_SERVERS, SPOT,
     [](Call& c) { return c.run([&] { return server::list_servers(c.app()); }); }},
    {names::ADD_SERVER, SPOT,
     [](Call& c) {
       return c.run(
           [&](const server::Server& record) { return server::add_server(c.app(), record); },
           Record<server::Server>{"server"});
     }},
    {names::UPDATE_SERVER, SPOT,
     [](Call& c) {
       return c.run(
           [&](const server::Server& record) { return server::update_server(c.app(), record); },
           Record<server::Server>{"server"});
     }},
    {names::DELETE_SERVER, SPOT,
     [](Call& c) {
       return c.run([&](const std::string& id) { return server::delete_server(c.app(), id); },
                    Text{"id"});
     }},
    {names::FETCH_SUBSCRIPTION, TASK,
     [](Call& c) {
       return c.run(
           [&](const std::string& id) {
             return commands::subscription::fetch_subscription(c.app(), id);
           },
           Text{"id"});
     }},
    {names::ADD_SUBSCRIPTION_WITH_FETCH, TASK,
     [](Call& c) {
       return c.run(
           [&](const std::string& url, const std::string& name) {
             return commands::subscription::add_subscription_with_fetch(c.app(), url, name);
           },
           Text{"url"}, Text{"name"});
     }},
    {names::CHECK_PORT_AVAILABLE, SPOT,
     [](Call& c) {
       // The plain Port descriptor accepts the whole range from 0 to 65535. Port 0 asks the system
       // to choose, so it reports true as long as some port can be opened.
       return c.run([](std::uint16_t port) { return platform::can_listen_on_loopback(port); },
                    Port{"port"});
     }},
    {names::GET_ACTIVE_PORTS, SPOT,
     [](Call& c) { return c.run(get_active_ports, State<SidecarState>{"state"}); }},
    {names::GET_BUILD_INFO, SPOT, [](Call& c) { return c.run(build_info::get_build_info); }},
    {names::GET_LOGS, SPOT,
     [](Call& c) {
       // The generic lambda receives the shared pointer to the manager. If no LogManager has been
       // registered, the call is answered with an error naming that type and the lambda is not
       // entered.
       return c.run([](const auto& logs) { return logs->get_logs(); }, State<LogManager>{"state"});
     }},
    {names::CLEAR_LOGS, SPOT,
     [](Call& c) {
       return c.run([](const auto& logs) { return logs->clear_logs(); },
                    State<LogManager>{"state"});
     }},
    {names::EXPORT_LOGS, SPOT,
     [](Call& c) {
       return c.run([](const auto& logs) { return logs->export_logs(); },
                    State<LogManager>{"state"});
     }},
    {names::GET_CUMULATIVE_STATS, SPOT,
     [](Call& c) {
       return c.run([](const auto& stats) { return stats->get_stats(); },
                    State<StatsManager>{"state"});
     }},
    {names::RESET_STATS, SPOT,
     [](Call& c) {
       return c.run([](const auto& stats) { return stats->reset_stats(); },
                    State<StatsManager>{"state"});
     }},
    {names::LIST_ROUTING_RULES, SPOT,
     [](Call& c) { return c.run([&] { return routing::list_rules(c.app()); }); }},
    {names::ADD_ROUTING_RULE, SPOT,
     [](Call& c) {
       return c.run(
           [&](const routing::RoutingRule& rule) { return routing::add_rule(c.app(), rule); },
           Record<routing::RoutingRule>{"rule"});
     }},
    {names::UPDATE_ROUTING_RULE, SPOT,
     [](Call& c) {
       return c.run(
           [&](const routing::RoutingRule& rule) { return routing::update_rule(c.app(), rule); },
           Record<routing::RoutingRule>{"rule"});
     }},
    {names::DELETE_ROUTING_RULE, SPOT,
     [](Call& c) {
       return c.run([&](const std::string& id) { return routing::delete_rule(c.app(), id); },
                    Text{"id"});
     }},
    {names::REORDER_ROUTING_RULES, SPOT,
     [](Call& c) {
       // The list is checked by the store, not here: an id that names no rule makes reorder_rules
       // fail, while an empty list is accepted when there are no rules.
       return c.run(
           [&](const std::vector<std::string>& ids) {
             return routing::reorder_rules(c.app(), ids);
           },
           TextList{"ids"});
     }},
    {names::GET_PRESET_RULESETS, SPOT, [](Call& c) { return c.run(routing::get_preset_rulesets); }},
    {names::APPLY_PRESET_RULESET, SPOT,
     [](Call& c) {
       return c.run([&](const std::string& id) { return routing::apply_preset(c.app(), id); },
                    Text{"presetId"});
     }},
    {names::ACTIVATE_PRESET, SPOT,
     [](Call& c) {
       return c.run([&](const std::string& id) { return routing::activate_preset(c.app(), id); },
                    Text{"presetId"});
     }},
    {names::DEACTIVATE_PRESET, SPOT,
     [](Call& c) {
       return c.run([&](const std::string& id) { return routing::deactivate_preset(c.app(), id); },
                    Text{"presetId"});
     }},
    {names::DEACTIVATE_ALL_PRESETS_AND_RULES, SPOT,
     [](Call& c) {
       return c.run([&] { return routing::deactivate_all_presets_and_rules(c.app()); });
     }},
    {names::SET_SYSTEM_PROXY, SPOT,
     [](Call& c) {
       // The port is decoded before the body, so an unusable port is refused at once, without
       // waiting for the clean-up. ProxyPort is narrower than Port: it takes 1024 to 65534, which
       // leaves the next port for HTTP.
       return c.run(
           [&](std::uint16_t port, const std::shared_ptr<ProxyState>& proxy) {
             wait_for_startup_cleanup(c.app());
             return commands::proxy::set_system_proxy(c.app(), *proxy, port);
           },
           ProxyPort{"proxyPort"}, State<ProxyState>{"proxyState"});
     }},
    {names::CLEAR_SYSTEM_PROXY, SPOT,
     [](Call& c) {
       // Works from ProxyState alone. When no proxy has been set through it, or it has been
       // cleared already, the caller gets an error and not a silent success.
       return c.run(
           [](const std::shared_ptr<ProxyState>& proxy) {
             return commands::proxy::clear_system_proxy(*proxy);
           },
           State<ProxyState>{"proxyState"});
     }},
    {names::CHECK_PROXY_CONFLICT, SPOT,
     [](Call& c) { return c.run([&] { return commands::proxy::check_proxy_conflict(c.app()); }); }},
    {names::CONNECT, TASK,
     [](Call& c) {
       // The second parameter has no name because only the check behind it matters:
       // ConfiguredProxyPort stops the call when the stored port is 65535. It stands after
       // serverId, so a call without a server id is told about that first, whatever the settings
       // hold.
       return c.run([&](const std::string& id,
                        std::uint16_t) { return connect_after_startup_cleanup(c.app(), id); },
                    Text{"serverId"}, ConfiguredProxyPort{});
     }},
    {names::DISCONNECT, TASK,
     [](Call& c) { return c.run([&] { return flow::disconnect::run(c.app()); }); }},
    {names::SWITCH_SERVER, TASK,
     [](Call& c) {
       return c.run([&](const std::string& id) { return flow::switch_server::run(c.app(), id); },
                    Text{"serverId"});
     }},
    {names::RELOAD_CONFIG, TASK,
     [](Call& c) { return c.run([&] { return flow::reload_config::run(c.app()); }); }},
    {names::GET_CONNECTION_STATE, SPOT,
     [](Call& c) {
       // The state produces its own JSON through to_json, so the shape of this reply is decided
       // there and not by a record type in this table.
       return c.run(
           [](const auto& connection) { return connection->manager.get_state().to_json(); },
           State<flow::ConnectionStateWrapper>{"connectionState"});
     }},
    {names::GET_TRAFFIC_STATS, SPOT,
     [](Call& c) {
       return c.run(
           [](const auto& connection) {
             // Both totals come from a single get_traffic call, so upload and download belong to
             // the same reading. Two calls could mix figures from different moments.
             core::connection::TrafficFigures totals = connection->manager.get_traffic();
             return core::traffic::TrafficStats{totals.upload, totals.download};
           },
           State<flow::ConnectionStateWrapper>{"connectionState"});
     }},
    {names::GET_MEMORY_STATS, SPOT, [](Call& c) { return c.run(core::memory::get_memory_stats); }},
    {names::REFRESH_TRAY_MENU, SPOT,
     [](Call& c) {
       return c.run(
           [&](const tray::TrayMenuData& data) {
             return tray::rebuild_menu(c.application(), data);
           },
           Record<tray::TrayMenuData>{"data"});
     }},
    {names::PING_SERVER, TASK,
     [](Call& c) {
       return c.run(
           [&](const std::string& id) { return commands::server::ping_server(c.app(), id); },
           Text{"id"});
     }},
    {names::URL_TEST_SERVER, TASK,
     [](Call& c) {
       // Uses Port and not ProxyPort, so the limits for a system proxy port do not apply here; a
       // value below 1024 is decoded like the others.
       return c.run(
           [&](const std::string& id, std::uint16_t port) {
             return commands::server::url_test_server(c.app(), id, port);
           },
           Text{"id"}, Port{"proxyPort"});
     }},
    {names::TEST_ALL_SERVERS, TASK,
     [](Call& c) { return c.run([&] { return commands::server::test_all_servers(c.app()); }); }},
    {names::AUTO_SELECT_SERVER, TASK,
     [](Call& c) { return c.run([&] { return commands::server::auto_select_server(c.app()); }); }},
    {names::ADD_SERVER_MANUAL, TASK,
     [](Call& c) {
       return c.run(
           [&](const std::string& link) {
             return commands::server::add_server_manual(c.app(), link);
           },
           Text{"vlessLink"});
     }},
    {names::TOGGLE_FAVORITE, TASK,
     [](Call& c) {
       return c.run(
           [&](const std::string& id) { return commands::server::toggle_favorite(c.app(), id); },
           Text{"id"});
     }},
    {names::REORDER_FAVORITES, TASK,
     [](Call& c) {
       return c.run(
           [&](const std::vector<std::string>& ids) {
             return commands::server::reorder_favorites(c.app(), ids);
           },
           TextList{"ids"});
     }},
    {names::RUN_DIAGNOSTICS, TASK,
     [](Call& c) {
       // The engine snapshot is an argument of run_diagnostics, so it is taken before the
       // diagnostics function is entered.
       return c.run([&] {
         return commands::diagnostics::run_diagnostics(
             c.app(), commands::diagnostics::engine_snapshot(c.app()));
       });
     }},
    {names::CHECK_FOR_UPDATES, TASK,
     [](Call& c) { return c.run([&] { return commands::update::check_for_updates(c.app()); }); }},
};

// Scans the rows from the top. The comparison covers length and bytes, so "Connect" or "connect "
// does not find "connect". If two rows had the same name, the second could never be reached. The
// returned pointer refers to a static array and stays valid for the life of the program.
const CommandRow* find_command(std::string_view name) {
  for (const CommandRow& row : WIRED) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

}  // namespace

bool dispatch_command(host::App& app, std::string_view name, const host::bridge::Payload& payload,
                      const host::bridge::CommandReply& reply) {
  const CommandRow* row = find_command(name);
  if (row == nullptr) return false;
  // For a task this returns while the command may still be running, which is fine for the row
  // itself because the table is never destroyed before it. `reply` must be prepared to be called
  // later and from another thread.
  run_command(*row, app, payload, reply);
  return true;
}

void manage_command_states(const base::AppHandle& handle,
                           core::sidecar::EngineTimings engine_timings) {
  // Each handle gets its own set of states, so two applications in one process do not share an
  // engine record.
  commands::connection_flow::Connection::manage(handle, engine_timings);
}

// The span views the static table without copying it, so callers may keep it.
std::span<const CommandRow> wired_commands() { return WIRED; }

}  // namespace lib
