// libFuzzer target: one subscription document through format detection and
// every document parser.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "subscription/formats.h"
#include "subscription/parser.h"

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using subscription::parser::SubscriptionFormat;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const SubscriptionFormat detected = subscription::parser::detect_format(text);
  for (auto format : {detected, SubscriptionFormat::UrlList, SubscriptionFormat::Base64,
                      SubscriptionFormat::SingboxJson, SubscriptionFormat::Sip008}) {
    auto result = subscription::parser::parse_subscription(text, format);
    if (result) {
      check(result->servers.size() <= subscription::parser::MAX_SERVERS);
      check(result->dropped == 0 || result->servers.size() == subscription::parser::MAX_SERVERS);
      for (const auto& server : result->servers) check(!server.protocol.empty());
    } else {
      check(!result.error().message.empty());
    }
  }
  return 0;
}
