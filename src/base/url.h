#pragma once

// A WHATWG URL parser covering what share links and downloads need: special
// schemes (http, https, ws, wss, ftp, file) with host parsing (domains lowered,
// IPv4 number forms, IPv6), default ports and relative references; non-special
// schemes with opaque hosts. Hosts outside ASCII on special schemes need IDNA,
// which this parser does not do: they fail with "international domain names
// are not supported". Error texts follow the usual descriptions: "relative URL
// without a base", "relative URL with a cannot-be-a-base base", "empty host",
// "invalid port number", "invalid IPv4 address", "invalid IPv6 address",
// "invalid domain character", "invalid international domain name" (a
// malformed "xn--" label).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/form_urlencoded.h"
#include "base/result.h"

namespace base::url {

// None: no authority at all ("mailto:x"). Empty: an authority with an empty
// host ("file:///x", "sc:///x"; special schemes other than file refuse it).
// Opaque: the host of a non-special scheme, letter case kept, percent-encoded.
enum class HostKind { None, Domain, Ipv4, Ipv6, Opaque, Empty };

struct Url {
  std::string href;      // the whole serialized URL
  std::string scheme;    // lower case, without ":"
  std::string username;  // as serialized (percent-encoded)
  std::string password;  // as serialized (percent-encoded)
  HostKind host_kind = HostKind::None;
  std::string host;                     // serialized host: "[...]" for IPv6; empty when none
  std::optional<std::uint16_t> port;    // explicit port, absent when none or the default
  std::string path;                     // serialized path ("/a/b", or the opaque path)
  bool opaque_path = false;             // "mailto:x", "about:blank": the path is one opaque string
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"

  bool has_host() const { return host_kind != HostKind::None; }
  bool is_special() const;
  // The explicit port, else the scheme's default.
  std::optional<std::uint16_t> port_or_default() const;
  // The query split into decoded pairs (empty when there is no query).
  form_urlencoded::Pairs query_pairs() const;

  // The parts as the WHATWG URL API's getters show them: "https:", "?q"
  // (empty for an empty or absent query), "#f", "host:port", "443".
  std::string protocol() const { return scheme + ":"; }
  std::string host_with_port() const;
  std::string port_text() const;
  std::string search() const;
  std::string hash() const;
};

// Parses `input` (leading and trailing C0 controls and spaces trimmed, tabs and
// line breaks removed, as the standard says), relative to `base` if given.
Result<Url> parse(std::string_view input, const Url* base = nullptr);

// The same Url as parse(input) for the plain form of a non-special URL with an
// authority ("scheme://user:pass@host:port/path?query#fragment" in printable
// ASCII that needs no escaping, a host of letters, digits, ".", "-" and "_",
// a decimal port, a path without dots or escapes): such a URL serializes as
// it is written, so it is split without the full parser. Nothing for any
// other text, which parse() then reads (and which may be valid).
std::optional<Url> parse_plain(std::string_view input);

// parse_plain's parts as views into `input`, for readers that copy only the
// parts they keep. The host is always an opaque one.
struct PlainUrl {
  std::string_view scheme;
  std::string_view username;
  std::string_view password;
  std::string_view host;
  std::optional<std::uint16_t> port;
  std::string_view path;
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;
};
std::optional<PlainUrl> split_plain(std::string_view input);

// 80 for http and ws, 443 for https and wss, 21 for ftp; nothing otherwise.
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace base::url
