#pragma once

// IP address literals, parsed and formatted by our own rules so that Linux and
// Windows agree: IPv4 in strict dotted decimal (four decimal octets, no leading
// zeros), IPv6 in its RFC 4291 text forms (embedded IPv4 allowed, no brackets,
// no zone), formatted by RFC 5952 (lower case, longest zero run compressed,
// IPv4-mapped as ::ffff:a.b.c.d).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base::ip {

struct Address {
  enum class Family { V4, V6 };
  Family family = Family::V4;
  // V4 uses the first four bytes; V6 all sixteen, in network order.
  std::array<std::uint8_t, 16> bytes{};

  bool is_v4() const { return family == Family::V4; }
  bool is_v6() const { return family == Family::V6; }
  friend bool operator==(const Address&, const Address&) = default;

  static Address v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
};

std::optional<Address> parse_v4(std::string_view text);
std::optional<Address> parse_v6(std::string_view text);
// Either family; `text` must be the whole literal.
std::optional<Address> parse(std::string_view text);

// Dotted decimal for V4, RFC 5952 for V6 (without brackets).
std::string to_string(const Address& address);

// An IPv6 address as eight hex groups with the first longest zero run
// compressed, never in the IPv4-mapped form (the WHATWG URL host form).
std::string to_string_hex_groups(const Address& address);

// "[2001:db8::1]" -> "2001:db8::1" when the inside is an IPv6 literal;
// anything else comes back unchanged.
std::string_view strip_brackets(std::string_view host);

// An IPv6 literal with a zone: "fe80::1%eth0", the zone everything after the
// first "%" (not empty, not checked further). Views into `text`.
struct ZonedV6 {
  std::string_view address;
  std::string_view zone;
};
std::optional<ZonedV6> split_zoned_v6(std::string_view text);

}  // namespace base::ip
