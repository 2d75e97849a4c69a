/*
 * Turns address text into bytes in network order and back. parse tries the IPv4 reader and then
 * the IPv6 one, which calls read_v4 for a dotted tail, so both accept the same strict octets.
 * to_string writes the dotted forms itself and leaves other V6 addresses to to_string_hex_groups.
 * strip_brackets and split_zoned_v6 use parse_v6 as their test and return views into the caller's
 * text, which must outlive them.
 */
#include "base/ip_address.h"

#include <cstdio>

#include "base/hex.h"

namespace base::ip {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads strict dotted decimal at the start of `text` into four bytes; the
// whole of `text` must be used.
bool read_v4(std::string_view text, std::uint8_t* out) {
  std::size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
    const std::size_t start = i;
    unsigned value = 0;
    // Stops after three digits, so value stays at most 999; a fourth digit then stands where a '.'
    // or the end is due and fails the parse.
    while (i < text.size() && is_digit(text[i]) && i - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
    }
    const std::size_t digits = i - start;
    if (digits == 0 || value > 255) return false;
    if (digits > 1 && text[start] == '0') return false;
    out[part] = static_cast<std::uint8_t>(value);
  }
  return i == text.size();
}

}  // namespace

Address Address::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  // The twelve bytes past the fourth stay zero. The defaulted == compares all sixteen, so equal V4
  // addresses rely on that.
  Address address;
  address.family = Family::V4;
  address.bytes[0] = a;
  address.bytes[1] = b;
  address.bytes[2] = c;
  address.bytes[3] = d;
  return address;
}

std::optional<Address> parse_v4(std::string_view text) {
  Address address;
  address.family = Address::Family::V4;
  if (!read_v4(text, address.bytes.data())) return std::nullopt;
  return address;
}

// Groups of one to four hex digits separated by ":", at most one "::", and an
// optional dotted-decimal IPv4 tail in place of the last two groups.
std::optional<Address> parse_v6(std::string_view text) {
  // Holds the groups in reading order, without a gap; compress_at is how many of them came before
  // "::", or -1 while none was seen.
  std::uint16_t groups[8] = {};
  int count = 0;
  int compress_at = -1;
  std::size_t i = 0;
  const std::size_t n = text.size();
  if (n >= 2 && text[0] == ':' && text[1] == ':') {
    compress_at = 0;
    i = 2;
  } else if (n >= 1 && text[0] == ':') {
    return std::nullopt;
  }
  while (i < n) {
    if (count == 8) return std::nullopt;
    // An IPv4 tail: digits and dots up to the end, with room for two groups.
    const std::size_t colon = text.find(':', i);
    const std::string_view rest =
        text.substr(i, colon == std::string_view::npos ? n - i : colon - i);
    if (colon == std::string_view::npos && rest.find('.') != std::string_view::npos) {
      if (count > 6) return std::nullopt;
      std::uint8_t v4[4];
      if (!read_v4(rest, v4)) return std::nullopt;
      groups[count++] = static_cast<std::uint16_t>((v4[0] << 8) | v4[1]);
      groups[count++] = static_cast<std::uint16_t>((v4[2] << 8) | v4[3]);
      i = n;
      break;
    }
    // An empty group means one colon too many: "1:::2" fails here at its third colon.
    if (rest.empty() || rest.size() > 4) return std::nullopt;
    unsigned value = 0;
    for (char c : rest) {
      const int h = base::hex_value(c);
      if (h < 0) return std::nullopt;
      value = value * 16 + static_cast<unsigned>(h);
    }
    groups[count++] = static_cast<std::uint16_t>(value);
    i += rest.size();
    if (i == n) break;
    // A ":" separator, or "::" once.
    ++i;
    if (i < n && text[i] == ':') {
      if (compress_at >= 0) return std::nullopt;
      compress_at = count;
      ++i;
    } else if (i == n) {
      return std::nullopt;  // trailing single ":"
    }
  }
  Address address;
  address.family = Address::Family::V6;
  std::uint16_t full[8] = {};
  if (compress_at >= 0) {
    // With eight groups "::" would stand for nothing; with seven it stands for one zero group, as
    // in "1:2:3:4:5:6:7::".
    if (count > 7) return std::nullopt;
    // The groups after "::" move to the end and the gap keeps its initial zeros. For
    // "2001:db8::1", count 3 and compress_at 2 give a tail of 1, so groups[2] lands in full[7].
    const int tail = count - compress_at;
    for (int k = 0; k < compress_at; ++k) full[k] = groups[k];
    for (int k = 0; k < tail; ++k) full[8 - tail + k] = groups[compress_at + k];
  } else {
    if (count != 8) return std::nullopt;
    for (int k = 0; k < 8; ++k) full[k] = groups[k];
  }
  for (int k = 0; k < 8; ++k) {
    address.bytes[2 * k] = static_cast<std::uint8_t>(full[k] >> 8);
    address.bytes[2 * k + 1] = static_cast<std::uint8_t>(full[k] & 0xFF);
  }
  return address;
}

std::optional<Address> parse(std::string_view text) {
  if (auto v4 = parse_v4(text)) return v4;
  return parse_v6(text);
}

std::string to_string_hex_groups(const Address& address) {
  std::uint16_t groups[8];
  for (int k = 0; k < 8; ++k) {
    groups[k] = static_cast<std::uint16_t>((address.bytes[2 * k] << 8) | address.bytes[2 * k + 1]);
  }
  // The first longest run of two or more zero groups becomes "::".
  int best_start = -1;
  // Starting at 1 keeps a single zero group from being chosen, and the strict comparison below
  // keeps the earlier of two equal runs.
  int best_length = 1;
  for (int k = 0; k < 8;) {
    if (groups[k] != 0) {
      ++k;
      continue;
    }
    int end = k;
    while (end < 8 && groups[end] == 0) ++end;
    if (end - k > best_length) {
      best_start = k;
      best_length = end - k;
    }
    k = end;
  }
  std::string out;
  char buffer[8];
  for (int k = 0; k < 8; ++k) {
    if (k == best_start) {
      // The group before the run has already written one ':', so only a run at the very start
      // writes both. 2001:db8::1 is built as "2001:db8:", ":" and "1".
      out += k == 0 ? "::" : ":";
      // One less than the run, because the loop's own ++k steps over its last group.
      k += best_length - 1;
      continue;
    }
    std::snprintf(buffer, sizeof buffer, "%x", static_cast<unsigned>(groups[k]));
    out += buffer;
    if (k != 7) out += ':';
  }
  return out;
}

std::string to_string(const Address& address) {
  const auto& b = address.bytes;
  if (address.is_v4()) {
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
           std::to_string(b[3]);
  }
  bool mapped = b[10] == 0xFF && b[11] == 0xFF;
  for (int k = 0; k < 10 && mapped; ++k) mapped = b[k] == 0;
  if (mapped) {
    return "::ffff:" + std::to_string(b[12]) + "." + std::to_string(b[13]) + "." +
           std::to_string(b[14]) + "." + std::to_string(b[15]);
  }
  return to_string_hex_groups(address);
}

std::string_view strip_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    const std::string_view inside = host.substr(1, host.size() - 2);
    // parse_v6 takes no zone, so "[fe80::1%eth0]" keeps its brackets.
    if (parse_v6(inside)) return inside;
  }
  return host;
}

std::optional<ZonedV6> split_zoned_v6(std::string_view text) {
  const std::size_t percent = text.find('%');
  if (percent == std::string_view::npos || percent + 1 == text.size()) return std::nullopt;
  const std::string_view address = text.substr(0, percent);
  if (!parse_v6(address)) return std::nullopt;
  return ZonedV6{address, text.substr(percent + 1)};
}

}  // namespace base::ip
