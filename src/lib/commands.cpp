#include "lib/commands.h"

#include "base/json_record.h"
#include "config/app_config.h"
#include "server/server.h"

namespace lib {
namespace {

template <class T>
Result<std::string> as_reply(const Result<T>& result) {
  if (!result) return result.error();
  return base::json::to_compact_text(*result);
}

// TODO: the whole table with its argument decoding; these two serve the
// host's own page and the bridge tests.
struct Command {
  std::string_view name;
  Result<std::string> (*run)(const base::AppHandle& app, const base::json::Value& args);
};

constexpr Command COMMANDS[] = {
    {"get_config",
     [](const base::AppHandle& app, const base::json::Value&) {
       return as_reply(config::app_config::get_config(app));
     }},
    {"list_servers", [](const base::AppHandle& app,
                        const base::json::Value&) { return as_reply(server::list_servers(app)); }},
};

}  // namespace

bool dispatch_command(const base::AppHandle& app, std::string_view name,
                      const base::json::Value& args, const host::bridge::CommandReply& reply) {
  for (const Command& command : COMMANDS) {
    if (command.name == name) {
      reply(command.run(app, args));
      return true;
    }
  }
  return false;
}

}  // namespace lib
