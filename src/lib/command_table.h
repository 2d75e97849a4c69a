#pragma once

// The machinery of the command table: a row names a command, its kind and its
// body; running a row reads the arguments in order, calls the operation and
// answers exactly once. Spot commands answer on the calling thread before
// run_command returns; task commands move the whole call into a task on the
// runtime (reading their arguments there too) and answer from it, in the
// order in which the operations finish. Whatever escapes a body is caught
// here and answered as an error, so no call of the page waits forever. The
// rows themselves are in lib/commands.cpp.

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/app_handle.h"
#include "base/event.h"
#include "base/json_record.h"
#include "base/result.h"
#include "host/app.h"
#include "host/bridge.h"
#include "lib/command_args.h"
#include "runtime/runtime.h"

namespace lib {

enum class CommandKind { Spot, Task };

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};

template <class T>
struct IsTask : std::false_type {};
template <class T>
struct IsTask<base::runtime::Task<T>> : std::true_type {};

// The value a body's reply is written from: a task's outcome, a Result's
// value (void when it has none), or the plain value itself.
template <class T>
struct ReplyValue {
  using type = T;
};
template <class T>
struct ReplyValue<base::runtime::Task<T>> : ReplyValue<T> {};
template <class T>
struct ReplyValue<Result<T>> {
  using type = T;
};

// The reply text of an operation's outcome: its value as compact JSON (null
// for an operation without a value), or its error unchanged.
template <class T>
Result<std::string> to_reply(const T& outcome) {
  if constexpr (IsResult<T>::value) {
    if (!outcome) return outcome.error();
    if constexpr (std::is_same_v<T, Result<void>>) {
      return std::string("null");
    } else {
      return base::json::to_compact_text(*outcome);
    }
  } else {
    return base::json::to_compact_text(outcome);
  }
}

// What a row's body gives: the reply at once, or the operation still to be
// awaited (task rows only).
class Outcome {
 public:
  using Deferred = base::runtime::Task<Result<std::string>>;

  Outcome(Result<std::string> reply) : reply_(std::move(reply)) {}
  Outcome(Error error) : reply_(std::move(error)) {}
  explicit Outcome(Deferred deferred) : deferred_(std::move(deferred)) {}

  bool is_deferred() const { return deferred_.has_value(); }
  Result<std::string>& reply() { return *reply_; }
  Deferred take_deferred() { return std::move(*deferred_); }

 private:
  std::optional<Result<std::string>> reply_;
  std::optional<Deferred> deferred_;
};

// A key a row's arguments are sent under, as a probe call lists it.
struct ArgumentKey {
  std::string_view key;
  bool required = true;
};

template <class T>
struct IsInjected : std::false_type {};
template <class T>
struct IsInjected<command_args::State<T>> : std::true_type {};

template <class T>
struct IsOptionalArgument : std::false_type {};
template <class T>
struct IsOptionalArgument<command_args::Optional<T>> : std::true_type {};
template <>
struct IsOptionalArgument<command_args::DataFilePath> : std::true_type {};

// One call being answered.
class Call {
 public:
  Call(host::App& app, std::string_view command, const host::bridge::Payload& payload)
      : app_(app), command_(command), payload_(payload) {}
  // A probe call reads no argument and runs no body: it adds the keys the
  // page sends the row's arguments under to `keys` (injected states and
  // values the table finds itself have none) and ends with an error.
  Call(host::App& app, std::string_view command, const host::bridge::Payload& payload,
       std::vector<ArgumentKey>& keys)
      : app_(app), command_(command), payload_(payload), probe_(&keys) {}
  // The same, also setting `reply` to the JSON form of the row's reply
  // (base::json::type_name).
  Call(host::App& app, std::string_view command, const host::bridge::Payload& payload,
       std::vector<ArgumentKey>& keys, std::string& reply)
      : app_(app), command_(command), payload_(payload), probe_(&keys), reply_type_(&reply) {}

  std::string_view command() const { return command_; }
  const base::AppHandle& app() const { return app_.handle(); }
  host::App& application() const { return app_; }

  // Reads the arguments `specs` in order and calls `body` with their values;
  // the first that fails ends the call with its error, and `body` does not
  // run. What `body` returns becomes the reply: a Result or a plain value, or
  // (in a task row) a runtime task of either, which is then awaited.
  template <class Body, class... Specs>
  Outcome run(Body&& body, const Specs&... specs) {
    if (probe_ != nullptr) {
      (note_key(specs), ...);
      if (reply_type_ != nullptr) {
        using Returned = std::invoke_result_t<Body&, ArgumentValue<Specs>...>;
        *reply_type_ = base::json::type_name<typename ReplyValue<Returned>::type>();
      }
      return Error{"command " + std::string(command_) + " was only probed"};
    }
    return bind(body, specs...);
  }

 private:
  command_args::CallView view() const { return {command_, payload_, app()}; }

  // What an argument's reading gives the body.
  template <class Spec>
  using ArgumentValue = std::remove_cvref_t<decltype(*std::declval<const Spec&>().read(
      std::declval<command_args::CallView>()))>;

  template <class Spec>
  void note_key(const Spec& spec) {
    if constexpr (!IsInjected<Spec>::value && requires { spec.key; }) {
      probe_->push_back({spec.key, !IsOptionalArgument<Spec>::value});
    }
  }

  template <class T>
  static Outcome::Deferred await_reply(base::runtime::Task<T> operation) {
    T outcome = co_await std::move(operation);
    co_return to_reply(outcome);
  }

  template <class Body>
  Outcome bind(Body& body) {
    using Returned = std::invoke_result_t<Body&>;
    if constexpr (IsTask<Returned>::value) {
      return Outcome(await_reply(body()));
    } else {
      return to_reply(body());
    }
  }

  template <class Body, class First, class... Rest>
  Outcome bind(Body& body, const First& first, const Rest&... rest) {
    auto value = first.read(view());
    if (!value) return value.error();
    auto with_first = [&body, &value](const auto&... later) { return body(*value, later...); };
    return bind(with_first, rest...);
  }

  host::App& app_;
  std::string_view command_;
  const host::bridge::Payload& payload_;
  std::vector<ArgumentKey>* probe_ = nullptr;
  std::string* reply_type_ = nullptr;
};

struct CommandRow {
  std::string_view name;
  CommandKind kind;
  Outcome (*run)(Call& call);
};

// Answers one call of `row` through `reply`, exactly once. `row` and `app`
// must outlive the call (the table's rows are static; the application ends
// after its runtime's tasks).
void run_command(const CommandRow& row, host::App& app, const host::bridge::Payload& payload,
                 const host::bridge::CommandReply& reply);

}  // namespace lib
