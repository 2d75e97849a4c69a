#pragma once

// The connection's one owner: the connection record and its single-operation
// guard, the engine record, the system-proxy manager, the upstream monitor,
// the traffic poller's slot and the tunnel helper's runner live in one object
// per application, and every change to them runs on its strand of the runtime. The flows, the
// engine commands, the traffic poller and the tunnel helper's restart are
// tasks on that strand, so between two of their suspension points nothing
// else of the connection runs: what one reads stays true until it writes.
// Threads of their own (the engine's and the tunnel helper's readers and
// watchers) take only the records' short locks and never wait for the strand.
//
// The parts are also registered one by one as the application's managed
// states (engine record, ProxyState, ConnectionStateWrapper, in that order,
// then the rest), sharing the owner's life, so that code below this layer
// finds its own part by its type.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <asio/strand.hpp>

#include "base/app_handle.h"
#include "base/result.h"
#include "commands/connection_flow/connection_flow.h"
#include "commands/proxy.h"
#include "commands/sidecar_commands.h"
#include "core/activity/traffic.h"
#include "core/activity/upstream_monitor.h"
#include "core/tunnel/tun2proxy_runner.h"
#include "core/tunnel/tunnel_check.h"
#include "runtime/runtime.h"
#include "runtime/services.h"

namespace commands::connection_flow {

class Connection {
 public:
  using Strand = asio::strand<base::runtime::Executor>;

  // On the runtime of `services` (none: a handle without services runs no
  // tasks, and the owner only keeps its parts).
  Connection(std::shared_ptr<const base::Services> services, core::sidecar::EngineTimings timings);
  // Ends the leak check of its last connection: a check still waiting then
  // lets go of itself.
  ~Connection();

  // Makes the owner of `app`'s connection on its runtime and registers it
  // with its parts; an owner registered earlier stays (a second call changes
  // nothing and returns it).
  static std::shared_ptr<Connection> manage(const base::AppHandle& app,
                                            core::sidecar::EngineTimings timings = {});
  // The owner registered on `app`, or the lookup's text.
  static Result<std::shared_ptr<Connection>> of(const base::AppHandle& app);

  // Whether the caller runs on the strand.
  bool on_strand() const { return strand_ && strand_->running_in_this_thread(); }

  // Runs `task` on the strand and gives its value (or throws its exception).
  template <class T>
  base::runtime::Task<T> run(base::runtime::Task<T> task);
  base::runtime::Task<void> run(base::runtime::Task<void> task);

  // Starts `task` on the strand without waiting for it; an exception that
  // escapes it is logged as the runtime's spawn logs it.
  void spawn(base::runtime::Task<void> task, std::string log_target, std::string log_prefix);

  // The quit's mark, set from any thread before the quit waits for the
  // strand: a connect under way gives up at its next step and no flow begins
  // after it.
  void close() { closing_ = true; }
  bool closing() const { return closing_.load(); }

  // The leak check of a new connection: ends the one before (its connection
  // is over) and hands out the new one's ticket.
  std::shared_ptr<core::tunnel_check::CheckTicket> begin_leak_check();
  // Ends the leak check of the connection that is over.
  void end_leak_check();

  // The end of the engine of `generation` that nobody ordered, as its exit
  // watcher reports it: on the strand, the connection is taken down as the
  // traffic poller's give-up does (flows.h, take_down_dead_engine). When a
  // flow runs meanwhile the end is kept and looked at again once it is over
  // (settle_engine_end), since the flow may have gone on with a dead engine.
  void engine_ended(const base::AppHandle& app, std::uint64_t generation);
  // Takes and clears the kept end; nothing when there is none.
  std::optional<std::uint64_t> take_pending_end();
  void keep_pending_end(std::uint64_t generation);

  // The parts, each sharing the owner's life.
  std::shared_ptr<sidecar_commands::SidecarState> engine();
  std::shared_ptr<proxy::ProxyState> proxy();
  std::shared_ptr<ConnectionStateWrapper> state();
  std::shared_ptr<core::upstream_monitor::Monitor> upstream();
  std::shared_ptr<core::traffic::PollerSlot> poller();
  std::shared_ptr<core::tun2proxy_runner::Runner> tunnel();

 private:
  template <class Part>
  std::shared_ptr<Part> share(Part& part) {
    return std::shared_ptr<Part>(self_.lock(), &part);
  }

  std::weak_ptr<Connection> self_;
  // Kept before the strand, which needs the runtime's pool to its end.
  std::shared_ptr<const base::Services> services_;
  std::optional<Strand> strand_;
  sidecar_commands::SidecarState engine_;
  proxy::ProxyState proxy_;
  ConnectionStateWrapper state_;
  core::upstream_monitor::Monitor upstream_;
  core::traffic::PollerSlot poller_;
  core::tun2proxy_runner::Runner tunnel_;
  std::atomic<bool> closing_{false};
  std::mutex mutex_;
  std::shared_ptr<core::tunnel_check::CheckTicket> leak_check_;
  std::optional<std::uint64_t> pending_end_;
};

// On the strand, once a flow is over: an engine end kept while it ran takes
// the connection down now, when that engine is still the record's last.
base::runtime::Task<void> settle_engine_end(base::AppHandle app);

// Runs `task` on the strand of `app`'s connection owner; the lookup's text
// when `app` has none. An engine end kept meanwhile is settled after it.
template <class T>
base::runtime::Task<Result<T>> on_connection_strand(base::AppHandle app,
                                                    base::runtime::Task<Result<T>> task) {
  Result<std::shared_ptr<Connection>> owner = Connection::of(app);
  if (!owner) co_return owner.error();
  base::runtime::Task<Result<T>> running = (*owner)->run(std::move(task));
  Result<T> result = co_await std::move(running);
  base::runtime::Task<void> settling = (*owner)->run(settle_engine_end(app));
  co_await std::move(settling);
  co_return result;
}

template <class T>
base::runtime::Task<T> Connection::run(base::runtime::Task<T> task) {
  return base::runtime::run_on(*strand_, std::move(task));
}

}  // namespace commands::connection_flow
