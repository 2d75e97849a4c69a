#pragma once

// The application handle that core operations take: it finds the
// application-data directory, sends events (to the core's own listeners and the
// interface) and holds the managed states. Copies are cheap and share one state. lib/ builds the
// real one over the platform's directory and the host's event channel; tests build one over a
// temporary directory with an event recorder (testing/test_app.h). Thread-safe.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/managed_states.h"
#include "base/result.h"

namespace base {

class AppHandle {
 public:
  using DataDirResolver = std::function<Result<std::filesystem::path>()>;
  using EventEmitter =
      std::function<Result<void>(std::string_view event, const json::Value& payload)>;

  AppHandle(DataDirResolver resolve_data_dir, EventEmitter emit)
      : state_(std::make_shared<State>(State{std::move(resolve_data_dir), std::move(emit),
                                             std::make_shared<ManagedStates>()})) {}

  // The application-data directory as the path resolver reports it; nothing is
  // created here.
  Result<std::filesystem::path> app_data_dir() const { return state_->resolve_data_dir(); }

  // Sends a named event with a JSON payload to the interface.
  Result<void> emit(std::string_view event, const json::Value& payload) const {
    return state_->emit(event, payload);
  }

  // The application's managed states, shared by every copy of this handle.
  ManagedStates& states() const { return *state_->states; }

  // Shorthand for states().get<T>(): the instance, or "state <TypeName> not managed".
  template <class T>
  Result<std::shared_ptr<T>> state() const {
    return state_->states->get<T>();
  }

 private:
  struct State {
    DataDirResolver resolve_data_dir;
    EventEmitter emit;
    std::shared_ptr<ManagedStates> states;
  };
  std::shared_ptr<const State> state_;
};

}  // namespace base
