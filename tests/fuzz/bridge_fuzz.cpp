// Feeds arbitrary bytes to the bridge as one message of the page and checks
// what must hold for every input: the host survives, the reply comes exactly
// once, and it is a JSON object holding either "ok" or "error" (a text).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/json.h"
#include "host/bridge.h"

namespace {

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "bridge_fuzz: %s\n", what);
    std::abort();
  }
}

struct NoOpener : platform::Opener {
  Result<void> open_url(const std::string&) override { return {}; }
};

struct NoAutostart : platform::Autostart {
  Result<void> enable() override { return {}; }
  Result<void> disable() override { return Error{"read-only"}; }
  Result<bool> is_enabled() override { return false; }
};

// Commands that answer with their payload, fail, throw or drop the reply, so
// every way a command can end is reached.
bool dispatch(std::string_view command, const host::bridge::Payload& payload,
              const host::bridge::CommandReply& reply) {
  if (command == "echo") {
    reply(payload.is_raw() ? base::json::to_compact(std::string(payload.bytes()))
                           : base::json::to_compact(payload.json()));
  } else if (command == "fail") {
    reply(Error{"failed"});
  } else if (command == "throws") {
    throw std::runtime_error("thrown");
  } else if (command == "forgets") {
    // The reply is dropped unused.
  } else {
    return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  static NoOpener opener;
  static NoAutostart autostart;
  int replies = 0;
  std::string text;
  host::bridge::handle_message(input, dispatch, {opener, autostart}, [&](std::string reply) {
    ++replies;
    text = std::move(reply);
  });
  check(replies == 1, "not exactly one reply");
  Result<base::json::Value> reply = base::json::parse(text);
  check(reply.has_value() && reply->is_object(), "reply is not a JSON object");
  check(reply->size() == 1, "reply holds more than one key");
  const bool ok = reply->contains("ok");
  const bool error = reply->contains("error") && (*reply)["error"].is_string();
  check(ok != error, "reply is neither ok nor an error text");
  return 0;
}
