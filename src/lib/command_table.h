#pragma once

// The machinery of the command table: a row names a command, its kind and its
// body; running a row reads the arguments in order, calls the operation and
// answers exactly once. Spot commands answer on the calling thread before
// run_command returns; task commands move the whole call into a task and
// answer from it, in the order in which the operations finish. Whatever
// escapes a body is caught here and answered as an error, so no call of the
// page waits forever. The rows themselves are in lib/commands.cpp.

#include <string>
#include <string_view>
#include <type_traits>

#include "base/app_handle.h"
#include "base/json_record.h"
#include "base/result.h"
#include "host/bridge.h"
#include "lib/app.h"
#include "lib/command_args.h"
#include "lib/task_pool.h"

namespace lib {

enum class CommandKind { Spot, Task };

// What the commands reach besides their arguments. Outlives every task.
struct CommandContext {
  App& app;
  // Where task commands run (see lib::start_task).
  TaskPool& tasks;
};

// Starts `job` as a task command's task and returns at once.
void start_task(CommandContext& context, std::function<void()> job);

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};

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

// One call being answered.
class Call {
 public:
  Call(CommandContext& context, std::string_view command, const host::bridge::Payload& payload)
      : context_(context), command_(command), payload_(payload) {}

  std::string_view command() const { return command_; }
  const base::AppHandle& app() const { return context_.app.handle(); }
  App& application() const { return context_.app; }

  // Reads the arguments `specs` in order and calls `body` with their values;
  // the first that fails ends the call with its error, and `body` does not
  // run. What `body` returns (a Result or a plain value) becomes the reply.
  template <class Body, class... Specs>
  Result<std::string> run(Body&& body, const Specs&... specs) {
    return bind(body, specs...);
  }

  // For a command whose operation does not exist in this build yet: reads and
  // checks the arguments `specs`, then fails with
  // "command <name> is not available yet".
  template <class... Specs>
  Result<std::string> pending(const Specs&... specs) {
    return run([this](const auto&...) -> Result<void> { return not_available(); }, specs...);
  }

 private:
  Error not_available() const;
  command_args::CallView view() const { return {command_, payload_, app()}; }

  template <class Body>
  Result<std::string> bind(Body& body) {
    return to_reply(body());
  }

  template <class Body, class First, class... Rest>
  Result<std::string> bind(Body& body, const First& first, const Rest&... rest) {
    auto value = first.read(view());
    if (!value) return value.error();
    auto with_first = [&body, &value](const auto&... later) { return body(*value, later...); };
    return bind(with_first, rest...);
  }

  CommandContext& context_;
  std::string_view command_;
  const host::bridge::Payload& payload_;
};

struct CommandRow {
  std::string_view name;
  CommandKind kind;
  Result<std::string> (*run)(Call& call);
};

// Answers one call of `row` through `reply`, exactly once. `row` must outlive
// the call (the table's rows are static).
void run_command(const CommandRow& row, CommandContext& context,
                 const host::bridge::Payload& payload, const host::bridge::CommandReply& reply);

}  // namespace lib
