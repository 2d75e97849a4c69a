/*
 * Builds the one object that holds a connection's parts and hands them out. manage creates and
 * registers it, of looks it up, run and spawn put tasks on its strand, and the part getters return
 * pointers that keep the whole object alive. The strand orders the tasks, while the leak check's
 * ticket and the kept engine end change hands under a mutex. An engine's unexpected end comes in
 * through the callback set in manage and becomes a task on the strand.
 */
#include "commands/connection_flow/owner.h"

#include "commands/connection_flow/flows.h"

namespace commands::connection_flow {

Connection::Connection(std::shared_ptr<const base::Services> services,
                       core::sidecar::EngineTimings timings)
    : services_(std::move(services)), engine_(timings) {
  if (services_) strand_.emplace(asio::make_strand(services_->runtime().executor()));
}

Connection::~Connection() {
  if (leak_check_) leak_check_->end();
}

std::shared_ptr<Connection> Connection::manage(const base::AppHandle& app,
                                               core::sidecar::EngineTimings timings) {
  if (Result<std::shared_ptr<Connection>> earlier = of(app)) return *earlier;
  auto owner = std::make_shared<Connection>(app.shared_services(), timings);
  // share builds its pointers from self_, so this must be set before the first part getter is
  // called below. It is weak, so the object does not keep itself alive.
  owner->self_ = owner;
  owner->engine_.use_services(app.shared_services());
  if (owner->strand_) {
    // The callback goes to the owner's own engine record. A strong pointer in it would let the
    // owner hold itself.
    owner->engine_.on_unexpected_end([weak = std::weak_ptr<Connection>(owner)](
                                         const base::AppHandle& ended, std::uint64_t generation) {
      if (std::shared_ptr<Connection> held = weak.lock()) held->engine_ended(ended, generation);
    });
  }
  base::ManagedStates& states = app.states();
  states.manage(owner->engine());
  states.manage(owner->proxy());
  states.manage(owner->state());
  states.manage(owner->upstream());
  states.manage(owner->poller());
  states.manage(owner->tunnel());
  states.manage(owner);
  return owner;
}

Result<std::shared_ptr<Connection>> Connection::of(const base::AppHandle& app) {
  auto owner = app.state<Connection>();
  if (!owner) return owner.error();
  return *owner;
}

base::runtime::Task<void> Connection::run(base::runtime::Task<void> task) {
  return base::runtime::run_on(*strand_, std::move(task));
}

void Connection::spawn(base::runtime::Task<void> task, std::string log_target,
                       std::string log_prefix) {
  base::runtime::spawn_on(*strand_, std::move(task), std::move(log_target), std::move(log_prefix));
}

std::shared_ptr<core::tunnel_check::CheckTicket> Connection::begin_leak_check() {
  auto ticket = std::make_shared<core::tunnel_check::CheckTicket>();
  std::shared_ptr<core::tunnel_check::CheckTicket> earlier;
  {
    std::lock_guard lock(mutex_);
    earlier = std::exchange(leak_check_, ticket);
  }
  // Ended after the lock is released, so nothing that end() sets off runs under mutex_.
  if (earlier) earlier->end();
  return ticket;
}

void Connection::end_leak_check() {
  std::shared_ptr<core::tunnel_check::CheckTicket> ended;
  {
    std::lock_guard lock(mutex_);
    ended = std::exchange(leak_check_, nullptr);
  }
  if (ended) ended->end();
}

void Connection::engine_ended(const base::AppHandle& app, std::uint64_t generation) {
  // The lambda captures nothing and takes its values as parameters, which the coroutine frame
  // keeps. Captures would be gone once engine_ended returns, while the task may still be waiting.
  auto taking_down = [](base::AppHandle ended, std::uint64_t number) -> base::runtime::Task<void> {
    base::runtime::Task<bool> task = take_down_dead_engine(std::move(ended), number);
    co_await std::move(task);
  };
  spawn(taking_down(app, generation), "tessal_lib::commands::connection_flow", "[connection]");
}

std::optional<std::uint64_t> Connection::take_pending_end() {
  std::lock_guard lock(mutex_);
  // Read and cleared in one step, so a kept end is handed out once.
  return std::exchange(pending_end_, std::nullopt);
}

void Connection::keep_pending_end(std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  // A later end replaces one not yet taken.
  pending_end_ = generation;
}

std::shared_ptr<sidecar_commands::SidecarState> Connection::engine() { return share(engine_); }
std::shared_ptr<proxy::ProxyState> Connection::proxy() { return share(proxy_); }
std::shared_ptr<ConnectionStateWrapper> Connection::state() { return share(state_); }
std::shared_ptr<core::upstream_monitor::Monitor> Connection::upstream() { return share(upstream_); }
std::shared_ptr<core::traffic::PollerSlot> Connection::poller() { return share(poller_); }
std::shared_ptr<core::tun2proxy_runner::Runner> Connection::tunnel() { return share(tunnel_); }

}  // namespace commands::connection_flow
