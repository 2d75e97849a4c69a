#include "lib/command_table.h"

#include <exception>

#include "base/log.h"

namespace lib {
namespace {

constexpr std::string_view LOG_TARGET = "tessal_lib::lib::commands";

// Runs the row's body; anything it throws becomes the call's error.
Result<std::string> answer(const CommandRow& row, CommandContext& context,
                           const host::bridge::Payload& payload) {
  try {
    Call call(context, row.name, payload);
    return row.run(call);
  } catch (const std::exception& error) {
    base::log::error(LOG_TARGET, "[command] {} failed: {}", row.name, error.what());
    return Error{"command " + std::string(row.name) + " failed: " + error.what()};
  } catch (...) {
    base::log::error(LOG_TARGET, "[command] {} failed", row.name);
    return Error{"command " + std::string(row.name) + " failed"};
  }
}

}  // namespace

void start_task(CommandContext& context, std::function<void()> job) {
  context.tasks.post(std::move(job));
}

Error Call::not_available() const {
  return Error{"command " + std::string(command_) + " is not available yet"};
}

void run_command(const CommandRow& row, CommandContext& context,
                 const host::bridge::Payload& payload, const host::bridge::CommandReply& reply) {
  if (row.kind == CommandKind::Spot) {
    reply(answer(row, context, payload));
    return;
  }
  start_task(context, [&row, &context, payload, reply] { reply(answer(row, context, payload)); });
}

}  // namespace lib
