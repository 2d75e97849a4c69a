#pragma once

// The application handle that core operations take: it finds the
// application-data directory, sends events (to the core's own listeners and the
// interface), holds the managed states and carries the services
// (runtime/services.h). Copies are cheap and share one state. lib/ builds the real
// one over the platform's directory, the host's event channel and the real
// services; tests build one over a temporary directory with an event recorder
// and test services (testing/test_app.h). Thread-safe.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/event.h"
#include "base/json.h"
#include "base/managed_states.h"
#include "base/result.h"

namespace base {

class Services;

class AppHandle {
  struct State;

 public:
  using DataDirResolver = std::function<Result<std::filesystem::path>()>;
  using EventEmitter =
      std::function<Result<void>(std::string_view event, const json::Value& payload)>;

  // `services` may stay null only for handles of code that uses none (tests
  // of the handle's other parts); lib/ and TestApp always give them.
  AppHandle(DataDirResolver resolve_data_dir, EventEmitter emit,
            std::shared_ptr<const Services> services = nullptr)
      : state_(std::make_shared<State>(State{std::move(resolve_data_dir), std::move(emit),
                                             std::make_shared<ManagedStates>(),
                                             std::move(services)})) {}

  // The application-data directory as the path resolver reports it; nothing is
  // created here.
  Result<std::filesystem::path> app_data_dir() const { return state_->resolve_data_dir(); }
  // The resolver itself, for a managed state that finds the directory on its
  // own: a state holding a handle would keep its own holder alive.
  const DataDirResolver& data_dir_resolver() const { return state_->resolve_data_dir; }

  // Sends a named event with a JSON payload to the interface.
  Result<void> emit(std::string_view event, const json::Value& payload) const {
    return state_->emit(event, payload);
  }

  // Sends a declared event (base/event.h) with a payload of its own type.
  template <class Payload>
  Result<void> emit(const Event<Payload>& event,
                    const std::type_identity_t<Payload>& payload) const {
    return emit(event.name(), Event<Payload>::payload_value(payload));
  }
  // A declared event takes a payload of exactly its type: never JSON written
  // by hand, nor a value that only converts to one.
  template <class Payload, NotPayloadOf<Payload> Given>
  Result<void> emit(const Event<Payload>& event, Given&& payload) const = delete;

  // The application's managed states, shared by every copy of this handle.
  ManagedStates& states() const { return *state_->states; }

  // Shorthand for states().get<T>(): the instance, or "state <TypeName> not managed".
  template <class T>
  Result<std::shared_ptr<T>> state() const {
    return state_->states->get<T>();
  }

  // The OS services and the runtime of this application; the handle must have
  // been built with them.
  const Services& services() const { return *state_->services; }
  const std::shared_ptr<const Services>& shared_services() const { return state_->services; }

  // A reference to the application that keeps none of it alive, for a holder
  // that may outlive it (a process-wide slot): its managed states go with the
  // last handle.
  class Weak {
   public:
    Weak() = default;
    // A handle while one still exists; nothing once the application is gone.
    std::optional<AppHandle> lock() const {
      std::shared_ptr<const State> state = state_.lock();
      if (!state) return std::nullopt;
      return AppHandle(std::move(state));
    }

   private:
    friend class AppHandle;
    explicit Weak(const std::shared_ptr<const State>& state) : state_(state) {}
    std::weak_ptr<const State> state_;
  };
  Weak weak() const { return Weak(state_); }

 private:
  struct State {
    DataDirResolver resolve_data_dir;
    EventEmitter emit;
    std::shared_ptr<ManagedStates> states;
    std::shared_ptr<const Services> services;
  };
  explicit AppHandle(std::shared_ptr<const State> state) : state_(std::move(state)) {}

  std::shared_ptr<const State> state_;
};

}  // namespace base
