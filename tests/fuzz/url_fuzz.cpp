// Feeds arbitrary bytes to the URL parser and the IP literal parser and checks
// what must hold for every input: a parsed URL serializes to ASCII, parsing its
// serialization gives the same URL, and relative parsing against it and
// against a fixed base neither crashes nor breaks those rules; the plain
// split of share links agrees with the parser.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/ip_address.h"
#include "base/url.h"

namespace {

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "url_fuzz: %s\n", what);
    std::abort();
  }
}

void check_url(const base::url::Url& url) {
  for (char c : url.href) check(static_cast<unsigned char>(c) < 0x80, "href is not ASCII");
  auto again = base::url::parse(url.href);
  check(again.has_value(), "href does not parse again");
  check(again->href == url.href, "href changes when parsed again");
  check(again->host == url.host && again->host_kind == url.host_kind, "host changes");
  check(again->port == url.port, "port changes");
  (void)url.query_pairs();
  (void)url.port_or_default();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  auto url = base::url::parse(input);
  if (url) check_url(*url);

  // The plain split answers only where the full parser gives the same URL.
  if (auto plain = base::url::parse_plain(input)) {
    check(url.has_value(), "plain split of a URL the parser refuses");
    check(plain->href == url->href && plain->scheme == url->scheme &&
              plain->username == url->username && plain->password == url->password &&
              plain->host_kind == url->host_kind && plain->host == url->host &&
              plain->port == url->port && plain->path == url->path &&
              plain->opaque_path == url->opaque_path && plain->query == url->query &&
              plain->fragment == url->fragment,
          "plain split differs from the parser");
  }

  static const auto BASE = base::url::parse("https://user:pw@example.com:8443/a/b/c?q=1#frag");
  auto relative = base::url::parse(input, &*BASE);
  if (relative) check_url(*relative);

  // The first line as a base for the rest.
  const std::size_t split = input.find('\n');
  if (split != std::string_view::npos) {
    auto base = base::url::parse(input.substr(0, split));
    if (base) {
      auto joined = base::url::parse(input.substr(split + 1), &*base);
      if (joined) check_url(*joined);
    }
  }

  if (auto address = base::ip::parse(input)) {
    const std::string text = base::ip::to_string(*address);
    auto back = base::ip::parse(text);
    check(back.has_value() && *back == *address, "IP text does not round-trip");
    check(base::ip::parse(base::ip::to_string_hex_groups(*address)).has_value() || address->is_v4(),
          "hex-group IPv6 text does not parse");
  }
  return 0;
}
