#pragma once

// The typed states that the application keeps for its whole life (the
// connection state machine, the proxy owner, the engine record, the activity
// log, the statistics), one instance per type, looked up by type. Start-up and
// the setup step register them; commands and tasks reach them through the
// application handle. Thread-safe.

#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>

#include "base/result.h"

namespace base {

// The readable name of a type ("commands::proxy::ProxyState"), as messages show it.
std::string type_name(const std::type_info& type);

class ManagedStates {
 public:
  // Registers `state` as the one instance of T. A type already registered keeps
  // its first instance; the call then returns false.
  template <class T>
  bool manage(std::shared_ptr<T> state) {
    std::lock_guard lock(mutex_);
    return states_.try_emplace(std::type_index(typeid(T)), std::move(state)).second;
  }

  // The instance of T, or "state <TypeName> not managed" before it is registered.
  template <class T>
  Result<std::shared_ptr<T>> get() const {
    std::lock_guard lock(mutex_);
    auto found = states_.find(std::type_index(typeid(T)));
    if (found == states_.end()) {
      return Error{"state " + type_name(typeid(T)) + " not managed"};
    }
    return std::static_pointer_cast<T>(found->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace base
