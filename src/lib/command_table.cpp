/*
 * Runs a command row and hands its result to reply. run_command picks the path by the row's kind:
 * answer_now finishes on the calling thread, while answer_later is a coroutine spawned on the
 * runtime, where a deferred outcome is awaited. Both build a Call over the payload, and both pass
 * an exception to failed, which logs it and words the error.
 */
#include "lib/command_table.h"

#include <exception>

#include "base/log.h"
#include "runtime/services.h"

namespace lib {
namespace {

constexpr std::string_view LOG_TARGET = "tessal_lib::lib::commands";

// An Error that a body returns does not come this way: it goes to reply unlogged, with its text
// unchanged.
Error failed(const CommandRow& row, std::string_view what) {
  base::log::error(LOG_TARGET, "[command] {} failed: {}", row.name, what);
  return Error{"command " + std::string(row.name) + " failed: " + std::string(what)};
}

Error failed(const CommandRow& row, const std::exception_ptr& error) {
  return failed(row, base::runtime::describe(error));
}

// A spot row's reply; anything its body throws becomes the call's error.
Result<std::string> answer_now(const CommandRow& row, host::App& app,
                               const host::bridge::Payload& payload) {
  try {
    Call call(app, row.name, payload);
    Outcome outcome = row.run(call);
    // A spot command must not wait; its row gives its reply at once.
    if (outcome.is_deferred()) return failed(row, "a spot command cannot wait");
    return std::move(outcome.reply());
  } catch (...) {
    return failed(row, std::current_exception());
  }
}

// A task row's call on the runtime: arguments, operation, reply.
base::runtime::Task<void> answer_later(const CommandRow& row, host::App& app,
                                       host::bridge::Payload payload,
                                       host::bridge::CommandReply reply) {
  std::exception_ptr error;
  std::optional<Result<std::string>> answer;
  try {
    // Call keeps only a reference, so it uses the coroutine's own copy of the payload, which lives
    // across the wait.
    Call call(app, row.name, payload);
    Outcome outcome = row.run(call);
    if (outcome.is_deferred()) {
      Outcome::Deferred operation = outcome.take_deferred();
      answer = co_await std::move(operation);
    } else {
      answer = std::move(outcome.reply());
    }
  } catch (...) {
    error = std::current_exception();
  }
  // Outside the try, so that a throwing reply cannot lead to a second one. Without an error,
  // answer is set, as both branches assign it.
  reply(error ? Result<std::string>(failed(row, error)) : std::move(*answer));
}

}  // namespace

void run_command(const CommandRow& row, host::App& app, const host::bridge::Payload& payload,
                 const host::bridge::CommandReply& reply) {
  if (row.kind == CommandKind::Spot) {
    reply(answer_now(row, app, payload));
    return;
  }
  if (!app.handle().shared_services()) {
    reply(Error{"command " + std::string(row.name) + " has no runtime to run on"});
    return;
  }
  // The coroutine takes payload and reply by value, since the caller's may be gone when the task
  // runs.
  app.handle().services().runtime().spawn(answer_later(row, app, payload, reply),
                                          std::string(LOG_TARGET), "[command]");
}

}  // namespace lib
