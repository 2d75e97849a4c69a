// libFuzzer target: one share link through every link parser, the pasted-link
// path included, and through the log redaction. The first byte picks a scheme
// prefix to put in front, so that each parser is reached from the start.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/manager.h"
#include "subscription/formats.h"

namespace {

constexpr std::string_view PREFIXES[] = {"",          "ss://",   "vmess://", "vless://",
                                         "trojan://", "tuic://", "hy2://",   "hysteria2://"};

void check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  namespace formats = subscription::formats;
  const std::string link = std::string(PREFIXES[data[0] % std::size(PREFIXES)]) +
                           std::string(reinterpret_cast<const char*>(data + 1), size - 1);

  for (auto parse :
       {formats::parse_ss_url, formats::parse_vmess_url, formats::parse_vless_url,
        formats::parse_trojan_url, formats::parse_tuic_url, formats::parse_hysteria2_url}) {
    auto result = parse(link);
    if (result) check(!result->protocol.empty());
  }
  (void)formats::parse_host_port(link);
  (void)formats::percent_decode(link);

  auto server = server::manager::parse_link(link);
  if (server) check(server->status == "available" && server->id.size() == 36);

  // Redaction is stable: redacting twice changes nothing more.
  const std::string once = formats::redact_link(link);
  check(formats::redact_link(once) == once);
  (void)formats::redact_url_query(link);
  return 0;
}
