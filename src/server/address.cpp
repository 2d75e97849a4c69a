#include "server/address.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/ip_address.h"
#include "base/percent.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "platform/idna.h"

namespace server {
namespace {

constexpr std::size_t MAX_NAME = 253;
constexpr std::size_t MAX_LABEL = 63;

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool is_control(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

bool is_space_or_control(char c) { return c == ' ' || is_control(c); }

bool is_letter_or_digit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// What a label of a host name may hold: the engine's dialer resolves only
// such names (letters, digits, "-" and "_").
bool is_label_character(char c) { return is_letter_or_digit(c) || c == '-' || c == '_'; }

// An interface name or number, as a zone names one.
bool is_zone_character(char c) { return is_letter_or_digit(c) || c == '-' || c == '_' || c == '.'; }

// Percent escapes decoded, then the IDNA ASCII form of a name that is not
// ASCII. `field` names the value in the errors.
Result<std::string> ascii_form(std::string_view text, std::string_view field) {
  std::string decoded = text.find('%') == std::string_view::npos
                            ? std::string(text)
                            : base::percent::decode_bytes(text);
  if (is_ascii(decoded)) return decoded;
  if (!base::utf8::is_valid(decoded)) return Error{fmt::format("{} is not UTF-8 text", field)};
  auto ascii = platform::idna_to_ascii(decoded);
  if (!ascii) return Error{fmt::format("{} has no ASCII form: {}", field, ascii.error().message)};
  return std::move(*ascii);
}

// An ASCII name as it is; one with percent escapes or other text decoded and
// given its ASCII form.
Result<std::string> ascii_name(std::string_view name, std::string_view field) {
  if (is_ascii(name) && name.find('%') == std::string_view::npos) return std::string(name);
  return ascii_form(name, field);
}

// 0.0.0.0 and :: in any spelling ("::0", "0:0::0", "::ffff:0.0.0.0"): they
// name no server, and a dial of one reaches this machine.
bool is_unspecified(const base::ip::Address& address) {
  const auto zero = [&](std::size_t from, std::size_t to) {
    return std::all_of(address.bytes.begin() + static_cast<std::ptrdiff_t>(from),
                       address.bytes.begin() + static_cast<std::ptrdiff_t>(to),
                       [](std::uint8_t byte) { return byte == 0; });
  };
  if (address.is_v4()) return zero(0, 4);
  const bool mapped = zero(0, 10) && address.bytes[10] == 0xff && address.bytes[11] == 0xff;
  return zero(0, 16) || (mapped && zero(12, 16));
}

// An IP literal as the engine dials it, or its refusal.
Result<std::string> literal_form(std::string_view literal, const base::ip::Address& address) {
  if (is_unspecified(address)) {
    return Error{
        "Server address is an unspecified address (0.0.0.0 or ::): it names this machine, not a "
        "server"};
  }
  return std::string(literal);
}

// A zoned IPv6 literal ("fe80::1%eth0") from the forms links write it in:
// bracketed or not, its zone after "%" or, as a URL writes it, after "%25".
// Nothing when the address is not one.
std::optional<Result<std::string>> zoned_form(std::string_view address) {
  std::string_view inside = address;
  if (inside.size() >= 2 && inside.front() == '[' && inside.back() == ']') {
    inside = inside.substr(1, inside.size() - 2);
  }
  const std::size_t percent = inside.find('%');
  if (percent == std::string_view::npos) return std::nullopt;
  const std::optional<base::ip::Address> literal = base::ip::parse_v6(inside.substr(0, percent));
  if (!literal) return std::nullopt;
  if (auto refused = literal_form(inside, *literal); !refused) {
    return Result<std::string>(refused.error());
  }
  std::string_view zone = inside.substr(percent + 1);
  if (zone.size() > 2 && zone.starts_with("25")) zone.remove_prefix(2);
  if (zone.empty()) return Result<std::string>(Error{"Server address has an empty IPv6 zone"});
  if (!std::all_of(zone.begin(), zone.end(), is_zone_character)) {
    return Result<std::string>(
        Error{"Server address has an IPv6 zone that is not an interface name or number"});
  }
  return Result<std::string>(fmt::format("{}%{}", inside.substr(0, percent), zone));
}

// The labels of a host name whose text holds no space, control or URL
// character: check_host_name after its first two rules.
Result<void> check_labels(std::string_view name) {
  // One final dot names the root; it counts in neither bound.
  std::string_view labels = name;
  if (labels.ends_with('.')) labels.remove_suffix(1);
  if (labels.size() > MAX_NAME) {
    return Error{fmt::format("Server address is longer than {} characters", MAX_NAME)};
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = labels.find('.', start);
    const std::string_view label =
        labels.substr(start, (dot == std::string_view::npos ? labels.size() : dot) - start);
    if (label.empty()) return Error{"Server address has an empty label"};
    if (label.size() > MAX_LABEL) {
      return Error{fmt::format("Server address has a label longer than {} characters", MAX_LABEL)};
    }
    if (!std::all_of(label.begin(), label.end(), is_label_character)) {
      return Error{"Server address has a character other than letters, digits, '-', '_' and '.'"};
    }
    if (label.front() == '-' || label.back() == '-') {
      return Error{"Server address has a label that begins or ends with '-'"};
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (std::all_of(labels.begin(), labels.end(),
                  [](char c) { return c == '.' || (c >= '0' && c <= '9'); })) {
    return Error{"Server address is digits and dots but not an IP address in its standard form"};
  }
  return {};
}

// The rules of a host name the engine's dialer resolves (its reading is Go's
// net package's): labels of 1 to 63 letters, digits, "-" and "_", none
// beginning or ending with "-", 253 characters in all besides one final dot,
// and not digits and dots alone (those are an IP address or nothing).
Result<void> check_host_name(std::string_view name) {
  if (std::any_of(name.begin(), name.end(), is_space_or_control)) {
    return Error{"Server address has a space or a control character"};
  }
  if (name.find_first_of(":/\\@?#[]") != std::string_view::npos) {
    return Error{"Server address is not a host name (it holds a port, a path or a URL)"};
  }
  return check_labels(name);
}

// Whether `address` is written in the characters of a host name alone
// (letters, digits, "-", "_" and ".") and is not digits and dots alone: no IP
// literal (an IPv4 one is digits and dots, an IPv6 one holds ":"), no zone,
// nothing to decode, so that dialable_address answers as check_labels does
// on it as it is.
bool is_plain_name(std::string_view address) {
  bool digits_and_dots = true;
  for (char c : address) {
    if (c != '.' && !is_label_character(c)) return false;
    digits_and_dots = digits_and_dots && (c == '.' || (c >= '0' && c <= '9'));
  }
  return !digits_and_dots;
}

}  // namespace

Result<std::string> dialable_address(std::string_view address) {
  if (base::unicode::trim_white_space(address).empty()) return Error{"Server address is empty"};
  if (auto literal = base::ip::parse(address)) return literal_form(address, *literal);
  // In brackets, as a URL writes an IPv6 literal (the engine takes an IPv4
  // one in them too).
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
    const std::string_view inside = address.substr(1, address.size() - 2);
    if (auto literal = base::ip::parse(inside)) return literal_form(inside, *literal);
  }
  if (std::optional<Result<std::string>> zoned = zoned_form(address)) return std::move(*zoned);
  auto name = ascii_form(address, "Server address");
  if (!name) return name.error();
  if (auto checked = check_host_name(*name); !checked) return checked.error();
  return name;
}

bool is_address_literal(std::string_view dialable) {
  return base::ip::parse(dialable) || base::ip::split_zoned_v6(dialable);
}

Result<std::string> ascii_server_name(std::string_view name) {
  return ascii_name(name, "TLS server name");
}

Result<std::string> ascii_host_header(std::string_view value) {
  if (is_ascii(value) && value.find('%') == std::string_view::npos) return std::string(value);
  // "name:port": the port stays as it is.
  std::string_view host = value;
  std::string_view port;
  if (const std::size_t colon = value.rfind(':');
      colon != std::string_view::npos && value.find(':') == colon) {
    host = value.substr(0, colon);
    port = value.substr(colon);
  }
  auto ascii = ascii_name(host, "WebSocket Host header");
  if (!ascii) return ascii.error();
  return *ascii + std::string(port);
}

std::optional<Error> check_address(std::string_view address) {
  // The usual address, a plain name, without the copy dialable_address makes:
  // a subscription's import checks every entry of its document.
  if (is_plain_name(address)) {
    if (Result<void> checked = check_labels(address); !checked) return checked.error();
    return std::nullopt;
  }
  auto dialable = dialable_address(address);
  if (!dialable) return dialable.error();
  return std::nullopt;
}

std::string display_host(std::string_view address) {
  if (address.find('%') == std::string_view::npos || !base::percent::escapes_well_formed(address)) {
    return std::string(address);
  }
  std::string decoded = base::percent::decode_bytes(address);
  if (!base::utf8::is_valid(decoded) || std::any_of(decoded.begin(), decoded.end(), is_control)) {
    return std::string(address);
  }
  return decoded;
}

}  // namespace server
