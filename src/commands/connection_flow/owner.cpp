#include "commands/connection_flow/owner.h"

namespace commands::connection_flow {

Connection::Connection(std::shared_ptr<const base::Services> services,
                       core::sidecar::EngineTimings timings)
    : services_(std::move(services)), engine_(timings) {
  if (services_) strand_.emplace(asio::make_strand(services_->runtime().executor()));
}

std::shared_ptr<Connection> Connection::manage(const base::AppHandle& app,
                                               core::sidecar::EngineTimings timings) {
  if (Result<std::shared_ptr<Connection>> earlier = of(app)) return *earlier;
  auto owner = std::make_shared<Connection>(app.shared_services(), timings);
  owner->self_ = owner;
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
  co_await asio::co_spawn(*strand_, std::move(task),
                          asio::use_awaitable_t<base::runtime::Executor>());
}

void Connection::spawn(base::runtime::Task<void> task, std::string log_target,
                       std::string log_prefix) {
  base::runtime::spawn_on(*strand_, std::move(task), std::move(log_target), std::move(log_prefix));
}

std::shared_ptr<sidecar_commands::SidecarState> Connection::engine() { return share(engine_); }
std::shared_ptr<proxy::ProxyState> Connection::proxy() { return share(proxy_); }
std::shared_ptr<ConnectionStateWrapper> Connection::state() { return share(state_); }
std::shared_ptr<core::upstream_monitor::Monitor> Connection::upstream() { return share(upstream_); }
std::shared_ptr<core::traffic::PollerSlot> Connection::poller() { return share(poller_); }
std::shared_ptr<core::tun2proxy_runner::Runner> Connection::tunnel() { return share(tunnel_); }

}  // namespace commands::connection_flow
