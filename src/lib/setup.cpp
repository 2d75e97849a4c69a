#include "lib/setup.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>

#include "base/log.h"
#include "base/owned_threads.h"
#include "commands/connection_flow/connection_flow.h"
#include "commands/connection_flow/flows.h"
#include "commands/connection_flow/owner.h"
#include "commands/proxy.h"
#include "commands/sidecar_commands.h"
#include "config/app_config.h"
#include "core/activity/logs.h"
#include "core/activity/stats.h"
#include "core/app_handle.h"
#include "core/engine/sidecar.h"
#include "core/engine/sidecar_stale.h"
#include "core/tunnel/elevate.h"
#include "core/tunnel/tun2proxy_runner.h"
#include "host/app_config.h"
#include "platform/file_digest.h"
#include "proxy/windows.h"
#include "runtime/services.h"
#include "tray/images.h"
#include "tray/tray.h"

namespace lib::setup {
namespace {

constexpr std::string_view LOG_TARGET = "tessal_lib::lib::setup";

// Ends engines that an earlier run left on this install's ports. No engine
// runs yet, so none is spared. The port statics still hold their first values
// here; the settings' proxy port stands for the SOCKS/HTTP pair an earlier run
// most likely had (the defaults 1080, 1081 and 9090 are searched anyway).
// Only this install's leftovers are ended (its engine executable, started with
// its data folder's document by the same user, with no live Tessal as its
// parent), so the engine of another copy of the program, or of another data
// folder, and any other program stay.
void kill_stale_engines(const base::AppHandle& handle) {
  // A handle without services has no listener table to read.
  if (!handle.shared_services()) return;
  auto record = handle.state<commands::sidecar_commands::SidecarState>();
  if (!record) return;
  std::optional<std::filesystem::path> engine = core::elevate::get_singbox_path(handle);
  // Without the executable nothing can be told to be this install's engine.
  if (!engine) return;
  core::sidecar::StaleEngineQuery query;
  query.engine_path = *engine;
  query.clash_api_port = (*record)->CLASH_API_PORT;
  query.socks_port = (*record)->ACTIVE_SOCKS_PORT;
  query.http_port = (*record)->ACTIVE_HTTP_PORT;
  if (auto settings = config::app_config::get_config(handle); settings) {
    query.socks_port = settings->proxy_port;
    // HTTP is SOCKS + 1 wherever the ports are allocated; a SOCKS port at the
    // very top has no HTTP port above it.
    if (settings->proxy_port < 65535) {
      query.http_port = static_cast<std::uint16_t>(settings->proxy_port + 1);
    }
  }
  query.own_pid = core::sidecar::SidecarManager::pid(**record);
  if (Result<std::filesystem::path> dir = handle.app_data_dir()) {
    core::sidecar::describe_install(query, *dir);
  }
  handle.services().runtime().block_on(core::sidecar::kill_stale(handle, std::move(query)));
}

// Stops the engine this run started, through its retained process; waits for
// the stop on the calling thread, which must not be one of the runtime's.
Result<void> stop_engine(const base::AppHandle& handle) {
  if (!handle.shared_services()) return {};
  auto state = handle.state<commands::sidecar_commands::SidecarState>();
  if (!state) return state.error();
  return handle.services().runtime().block_on(core::sidecar::SidecarManager::stop(*state));
}

}  // namespace

void read_engine_digest_at_startup(const base::AppHandle& handle, bool hold_blocks_changes) {
  if (hold_blocks_changes || !handle.shared_services()) return;
  auto record = handle.state<commands::sidecar_commands::SidecarState>();
  if (!record) return;
  core::sidecar::read_engine_digest_ahead(handle, **record, (*record)->ENGINE_DIGESTS.mark());
}

CoreHooks default_hooks() {
  CoreHooks hooks;
  auto spawned = std::make_shared<base::OwnedThreads>();
  hooks.spawn = [spawned](std::string name, std::function<void()> task) {
    spawned->start([name = std::move(name), task = std::move(task)] {
      try {
        task();
      } catch (const std::exception& error) {
        base::log::error(LOG_TARGET, "{} task failed: {}", name, error.what());
      } catch (...) {
        base::log::error(LOG_TARGET, "{} task failed", name);
      }
    });
  };
  hooks.join_spawned = [spawned] { spawned->join(); };
  hooks.kill_stale_engines = kill_stale_engines;
  hooks.undo_recorded_tunnel_routes = core::tun2proxy_runner::undo_recorded_routes;
  hooks.restore_proxy_after_crash = [](const base::AppHandle& handle) {
    // A handle without services, or services without a system proxy store,
    // has nothing to look at (a saved copy stays for a start that has one).
    if (!handle.shared_services() || !handle.services().has_proxy_settings()) return;
    auto dir = handle.app_data_dir();
    if (!dir) {
      base::log::warn(LOG_TARGET, "[startup] Failed to restore the saved system proxy: {}",
                      dir.error().message);
      return;
    }
    auto restored = proxy::windows::restore_saved_proxy(handle.services().proxy_settings(), *dir);
    if (!restored) {
      base::log::warn(LOG_TARGET, "[startup] Failed to restore the saved system proxy: {}",
                      restored.error().message);
    } else if (*restored) {
      base::log::info(LOG_TARGET, "[startup] Restored the system proxy saved before a crash");
    }
  };
  hooks.read_engine_digest = [](const base::AppHandle& handle) {
    read_engine_digest_at_startup(handle, platform::hold_blocks_changes());
  };
  hooks.stop_own_engines = [](const base::AppHandle& handle) {
    // An engine that is not running is what the exit wants.
    (void)stop_engine(handle);
  };
  hooks.quit.disconnect = [](const base::AppHandle& handle) {
    if (!handle.shared_services()) return;
    // On the connection's strand, after a connect under way has given up:
    // nothing of the connection changes beside it, and nothing after it.
    Result<void> done = handle.services().runtime().block_on(
        commands::connection_flow::disconnect::run_for_quit(handle));
    if (!done) base::log::warn(LOG_TARGET, "[tray] disconnect on quit: {}", done.error().message);
  };
  hooks.quit.stop_tunnel = [](const base::AppHandle& handle) {
    if (auto runner = core::tun2proxy_runner::runner_of(handle))
      core::tun2proxy_runner::stop(**runner);
  };
  hooks.quit.engine_running = [](const base::AppHandle& handle) {
    if (!handle.shared_services()) return false;
    auto state = handle.state<commands::sidecar_commands::SidecarState>();
    if (!state) return false;
    const core::sidecar::SidecarStatus status = core::sidecar::SidecarManager::status(**state);
    return status.is(core::sidecar::SidecarStatus::Kind::Starting) ||
           status.is(core::sidecar::SidecarStatus::Kind::Running);
  };
  hooks.quit.stop_engine = stop_engine;
  hooks.quit.give_back_proxy = [](const base::AppHandle& handle) {
    auto proxy = handle.state<commands::proxy::ProxyState>();
    if (!proxy) return;
    // With nothing held there is nothing to give back; a failed restore is
    // tried once more by the manager's drop at exit.
    Result<void> restored = commands::proxy::restore_proxy(**proxy);
    if (!restored && restored.error().kind != ErrorKind::Absent) {
      base::log::error(LOG_TARGET, "[tray] Failed to restore the system proxy: {}",
                       restored.error().message);
    }
  };
  hooks.tun2proxy_reactor = [](const base::AppHandle& handle, std::string payload,
                               const core::tun2proxy_runner::ConnectedReader& is_connected) {
    // A handle without services has no runtime to restart on, one without a
    // runner no helper that died.
    if (!handle.shared_services()) return;
    // The restart is a change of the connection: it runs on its strand.
    auto owner = commands::connection_flow::Connection::of(handle);
    auto runner = core::tun2proxy_runner::runner_of(handle);
    if (!owner || !runner) return;
    // The second look stops the new helper only for a disconnect: a switch
    // holds Connecting meanwhile and keeps its tunnel.
    core::tun2proxy_runner::EndedReader has_ended = [](const base::AppHandle& app) -> Result<bool> {
      auto wrapper = app.state<commands::connection_flow::ConnectionStateWrapper>();
      if (!wrapper) return wrapper.error();
      using Kind = core::connection::ConnectionState::Kind;
      const Kind kind = (*wrapper)->manager.get_state().kind();
      return kind == Kind::Disconnecting || kind == Kind::Disconnected || kind == Kind::Error;
    };
    (*owner)->spawn(core::tun2proxy_runner::tun2proxy_reactor(*runner, handle, std::move(payload),
                                                              is_connected, std::move(has_ended)),
                    std::string(LOG_TARGET), "[tun2proxy reactor]");
  };
  hooks.is_connected = [](const base::AppHandle& handle) -> Result<bool> {
    auto wrapper = handle.state<commands::connection_flow::ConnectionStateWrapper>();
    if (!wrapper) return wrapper.error();
    return (*wrapper)->manager.get_state() == core::connection::CONNECTED;
  };
  return hooks;
}

void StartupCleanup::finish() {
  std::vector<std::shared_ptr<Opened>> waiters;
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
    waiters.swap(waiters_);
  }
  finished_changed_.notify_all();
  for (const std::shared_ptr<Opened>& waiter : waiters) waiter->complete({});
}

base::runtime::Task<void> StartupCleanup::opened() {
  auto waiter = std::make_shared<Opened>(asio::error::operation_aborted);
  {
    std::lock_guard lock(mutex_);
    if (finished_) co_return;
    waiters_.push_back(waiter);
  }
  auto [error] = co_await waiter->async_wait(
      asio::experimental::as_tuple(asio::use_awaitable_t<base::runtime::Executor>()));
  (void)error;  // a cancelled wait ends the waiting task's wait, nothing else
}

bool StartupCleanup::is_finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

void StartupCleanup::wait() const {
  std::unique_lock lock(mutex_);
  finished_changed_.wait(lock, [this] { return finished_; });
}

void startup_cleanup(const base::AppHandle& handle, const CoreHooks& hooks) {
  // The gate opens however the steps end: the commands waiting on it must
  // never wait forever for a clean-up that failed.
  struct OpenGate {
    const base::AppHandle& handle;
    ~OpenGate() {
      if (auto gate = handle.state<StartupCleanup>()) (*gate)->finish();
    }
  } open_gate{handle};
  // Each step is best effort; a failing one does not keep the other from
  // running.
  auto step = [](std::string_view name, const std::function<void()>& body) {
    try {
      body();
    } catch (const std::exception& error) {
      base::log::error(LOG_TARGET, "[startup] {} failed: {}", name, error.what());
    } catch (...) {
      base::log::error(LOG_TARGET, "[startup] {} failed", name);
    }
  };
  step("stale engine clean-up", [&] { hooks.kill_stale_engines(handle); });
  // Before any connect: only routes no helper of this run made.
  step("tunnel route clean-up", [&] { hooks.undo_recorded_tunnel_routes(handle); });
  // Only a proxy an earlier run saved and never gave back; whatever this run
  // sets later belongs to its own connection and is left alone.
  step("system proxy restore", [&] { hooks.restore_proxy_after_crash(handle); });
}

void cleanup_on_exit(const base::AppHandle& handle, const CoreHooks& hooks) {
  hooks.join_spawned();
  hooks.stop_own_engines(handle);
  std::fputs("[tessal] Cleaned up sing-box on exit\n", stderr);
  std::fflush(stderr);
}

void on_tun2proxy_died(const base::AppHandle& handle, const CoreHooks& hooks,
                       std::string_view payload_json) {
  hooks.spawn("[tun2proxy reactor]",
              [handle, &hooks, payload = std::string(payload_json)]() mutable {
                hooks.tun2proxy_reactor(handle, std::move(payload), hooks.is_connected);
              });
}

namespace {

// An event's JSON text without the quotes around the word.
std::string_view unquoted(std::string_view payload_json) {
  while (!payload_json.empty() && payload_json.front() == '"') payload_json.remove_prefix(1);
  while (!payload_json.empty() && payload_json.back() == '"') payload_json.remove_suffix(1);
  return payload_json;
}

// Sets the tray image on the UI thread (the tray belongs to it; the
// listeners run on the emitting thread).
void show_tray_colour(host::App& app, tray::TrayColour colour) {
  app.on_ui([&app, colour] {
    if (platform::TrayIcon* icon = app.tray(tray::TRAY_ID)) {
      (void)icon->set_image(tray::tray_image(colour));  // a failure changes nothing
    }
  });
}

}  // namespace

void upstream_reactor(host::App& app, const CoreHooks& hooks, std::string_view payload_json) {
  const std::string_view status = unquoted(payload_json);

  tray::TrayColour colour;
  std::string_view word;
  if (status == "ok") {
    Result<bool> connected = hooks.is_connected(app.handle());
    const bool green = connected && *connected;
    colour = green ? tray::TrayColour::Green : tray::TrayColour::Grey;
    word = green ? "green" : "grey";
  } else if (status == "down") {
    colour = tray::TrayColour::Red;
    word = "red";
  } else {
    return;
  }
  if (auto state = app.handle().state<tray::TrayState>()) {
    (*state)->upstream_down = colour == tray::TrayColour::Red;
  }
  if (app.tray(tray::TRAY_ID) == nullptr) return;
  show_tray_colour(app, colour);
  base::log::info(LOG_TARGET, "[upstream reactor] tray -> {}", word);
}

void connection_state_reactor(host::App& app, std::string_view payload_json) {
  if (unquoted(payload_json) != "Connected") return;
  auto state = app.handle().state<tray::TrayState>();
  if (!state || app.tray(tray::TRAY_ID) == nullptr) return;
  const bool down = (*state)->upstream_down.load();
  show_tray_colour(app, down ? tray::TrayColour::Red : tray::TrayColour::Green);
  base::log::info(LOG_TARGET, "[connection reactor] tray -> {}", down ? "red" : "green");
}

Result<void> setup_app(host::App& app, const CoreHooks& hooks) {
  const base::AppHandle& handle = app.handle();
  core::app_handle::set(handle);

  auto quit = [&app, &hooks] {
    hooks.spawn("[tray]", [&app, &hooks] { tray::quit_app(app, hooks.quit); });
  };
  if (auto tray = tray::setup_tray(app, quit); !tray) return tray.error();

  handle.states().manage(std::make_shared<core::logs::LogManager>(handle));
  handle.states().manage(std::make_shared<core::stats::StatsManager>(handle));

  auto gate = std::make_shared<StartupCleanup>();
  handle.states().manage(gate);
  hooks.spawn("[startup]", [handle, &hooks] { startup_cleanup(handle, hooks); });
  // Apart from the clean-up: a command waiting for its gate does not wait for
  // the reading too.
  if (handle.shared_services() && hooks.read_engine_digest) {
    handle.services().runtime().spawn_blocking(
        [handle, read = hooks.read_engine_digest] { read(handle); }, std::string(LOG_TARGET),
        "[startup]");
  }

  if (app.window(host::app_config::MAIN_WINDOW) == nullptr) return Error{"main window not found"};

  app.events().listen("tun2proxy-died", [handle, &hooks](std::string_view payload) {
    on_tun2proxy_died(handle, hooks, payload);
  });
  app.events().listen("upstream-status-changed", [&app, &hooks](std::string_view payload) {
    upstream_reactor(app, hooks, payload);
  });
  app.events().listen("connection-state-changed",
                      [&app](std::string_view payload) { connection_state_reactor(app, payload); });
  return {};
}

}  // namespace lib::setup
