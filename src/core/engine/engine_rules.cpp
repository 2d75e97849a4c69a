/*
 * Decides whether an outbound's JSON holds values the engine will accept, and turns the first
 * refusal into a message for the user. check_outbound branches on the "type" field for
 * protocol-specific checks, then runs the TLS and transport checks that protocols share. The
 * helpers read fields through one tolerant accessor and compare them with fixed word lists or with
 * format tests for keys, UUIDs and paths. The name and address predicates at the end can also be
 * called on their own. Nothing here changes the JSON or keeps state between calls.
 */
#include "core/engine/engine_rules.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/ip_address.h"
#include "base/percent.h"

namespace core::engine_rules {
namespace {

using base::json::Value;

// Keep the declared size equal to the number of words when editing this or another table below.
// Too small a size fails to compile, but too large a one leaves empty entries at the end, and the
// empty string would then count as a listed word.
constexpr std::array<std::string_view, 15> UTLS_FINGERPRINTS = {"chrome",
                                                                "chrome_psk",
                                                                "chrome_psk_shuffle",
                                                                "chrome_padding_psk_shuffle",
                                                                "chrome_pq",
                                                                "chrome_pq_psk",
                                                                "firefox",
                                                                "edge",
                                                                "safari",
                                                                "360",
                                                                "qq",
                                                                "ios",
                                                                "android",
                                                                "random",
                                                                "randomized"};

// A 2022 method added here also needs its key length in key_bytes_2022; without it the length is 0
// and check_shadowsocks skips the key check.
constexpr std::array<std::string_view, 18> SHADOWSOCKS_METHODS = {"none",
                                                                  "2022-blake3-aes-128-gcm",
                                                                  "2022-blake3-aes-256-gcm",
                                                                  "2022-blake3-chacha20-poly1305",
                                                                  "aes-128-gcm",
                                                                  "aes-192-gcm",
                                                                  "aes-256-gcm",
                                                                  "chacha20-ietf-poly1305",
                                                                  "xchacha20-ietf-poly1305",
                                                                  "aes-128-ctr",
                                                                  "aes-192-ctr",
                                                                  "aes-256-ctr",
                                                                  "aes-128-cfb",
                                                                  "aes-192-cfb",
                                                                  "aes-256-cfb",
                                                                  "rc4-md5",
                                                                  "chacha20-ietf",
                                                                  "xchacha20"};

// The engine's documentation also names "aes-128-ctr"; the engine refuses it.
constexpr std::array<std::string_view, 6> VMESS_SECURITY = {
    "auto", "none", "zero", "aes-128-cfb", "aes-128-gcm", "chacha20-poly1305"};

constexpr std::array<std::string_view, 1> VLESS_FLOWS = {"xtls-rprx-vision"};
constexpr std::array<std::string_view, 3> TUIC_CONGESTION_CONTROL = {"cubic", "new_reno", "bbr"};
constexpr std::array<std::string_view, 1> HYSTERIA2_OBFS = {"salamander"};

// The match is exact and case-sensitive, so "Chrome" is not found where "chrome" is listed. N is
// deduced, which lets tables of different lengths share this search.
template <std::size_t N>
bool listed(const std::array<std::string_view, N>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// How messages name the outbound's protocol.
std::string_view label(std::string_view type) {
  if (type == "shadowsocks") return "Shadowsocks";
  if (type == "vmess") return "VMess";
  if (type == "vless") return "VLESS";
  if (type == "trojan") return "Trojan";
  if (type == "tuic") return "TUIC";
  if (type == "hysteria2") return "Hysteria2";
  // An unknown type is shown as written. This result is a view into the argument, so the caller's
  // string must outlive it.
  return type;
}

// Reads a string member without failing on odd input: a non-object, a missing key and a value of
// another type all give nullopt. Callers can therefore pass a nested value without checking its
// shape first, and those that add value_or("") treat all three cases like an empty string.
std::optional<std::string> text(const Value& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// True for an empty string, so callers that need digits must check the length themselves.
bool all_hex(std::string_view text) { return std::all_of(text.begin(), text.end(), is_hex); }

// 8-4-4-4-12 hexadecimal digits, or the same 32 digits without hyphens.
bool is_uuid(std::string_view text) {
  if (text.size() == 32) return all_hex(text);
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Each hyphen follows its group: 8, then 8+1+4 = 13, 18 and 23. The 32 digits and 4 hyphens
    // make the 36 characters required above.
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

// 32 bytes in URL-safe Base64 without padding: 43 symbols. The engine's
// decoder ignores the two spare bits of the last symbol, and so does this.
bool is_reality_public_key(std::string_view key) {
  // 43 symbols of 6 bits carry 258 bits, two more than the 256 of the key. Checking length and
  // alphabet is enough because those two bits may hold anything, so no decoding is needed.
  return key.size() == 43 && std::all_of(key.begin(), key.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_';
         });
}

// Up to eight bytes in hexadecimal.
bool is_reality_short_id(std::string_view id) {
  // An empty id passes: its length 0 is even and it has no digit to fail. "abc" fails on its odd
  // length, since two digits make one byte.
  return id.size() <= 16 && id.size() % 2 == 0 && all_hex(id);
}

// The key length of a Shadowsocks 2022 method, or 0 for the other methods.
std::size_t key_bytes_2022(std::string_view method) {
  if (method == "2022-blake3-aes-128-gcm") return 16;
  if (method == "2022-blake3-aes-256-gcm" || method == "2022-blake3-chacha20-poly1305") return 32;
  return 0;
}

// Both conditions matter: text that decodes properly but to another length, such as 16 bytes for a
// 32-byte method, is refused.
bool is_base64_key(std::string_view text, std::size_t bytes) {
  auto decoded = base::base64::decode(text, base::base64::Padding::Canonical);
  return decoded && decoded->size() == bytes;
}

// A 2022 password is the Base64 of the method's key; the AES methods also take
// a list of such keys joined by ":" (identity keys for relays, then the user's).
bool is_2022_password(std::string_view method, std::string_view password) {
  const std::size_t bytes = key_bytes_2022(method);
  const bool takes_list = method != "2022-blake3-chacha20-poly1305";
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = password.find(':', start);
    if (colon != std::string_view::npos && !takes_list) return false;
    // For the last key colon is npos, and the huge count that results is cut by substr to the rest
    // of the string. With "K1:K2" the first pass takes "K1" and sets start to 3, the second takes
    // "K2" and ends the loop. A trailing ":" leaves an empty last key, which has the wrong length
    // and is refused.
    const std::string_view key = password.substr(start, colon - start);
    if (!is_base64_key(key, bytes)) return false;
    if (colon == std::string_view::npos) return true;
    start = colon + 1;
  }
}

Result<void> check_tls(const Value& tls, std::string_view protocol) {
  if (!tls.is_object()) return {};
  if (auto utls = tls.find("utls"); utls != tls.end()) {
    // Only a fingerprint that is present as a string is judged; a utls block without one passes.
    if (auto fingerprint = text(*utls, "fingerprint");
        fingerprint && !is_utls_fingerprint(*fingerprint)) {
      return Error{fmt::format("Unsupported uTLS fingerprint: {}", *fingerprint)};
    }
  }
  auto reality = tls.find("reality");
  if (reality == tls.end()) return {};
  // Once "reality" is present the public key is mandatory, since a missing one becomes "" and
  // fails the length test. The short id below may be missing, because "" is a valid id.
  if (!is_reality_public_key(text(*reality, "public_key").value_or(""))) {
    return Error{
        fmt::format("{} server's REALITY public key is not 32 bytes of URL-safe Base64", protocol)};
  }
  if (!is_reality_short_id(text(*reality, "short_id").value_or(""))) {
    return Error{fmt::format(
        "{} server's REALITY short id is not an even number of hex digits (at most 16)", protocol)};
  }
  return {};
}

Result<void> check_transport(const Value& transport, std::string_view protocol) {
  // A transport without a type compares unequal to "ws" and passes, like the types that have no
  // rule here.
  if (text(transport, "type") != "ws") return {};
  // The engine parses the path as part of a URL.
  if (!base::percent::escapes_well_formed(text(transport, "path").value_or(""))) {
    return Error{fmt::format(
        "{} server's WebSocket path has a '%' that is not followed by two hex digits", protocol)};
  }
  return {};
}

Result<void> check_shadowsocks(const Value& outbound) {
  const std::string method = text(outbound, "method").value_or("");
  // A missing method reads as "" and is refused here, so the steps below can rely on a listed
  // name.
  if (!is_shadowsocks_method(method)) {
    return Error{fmt::format("Unsupported Shadowsocks method: {}", method)};
  }
  const std::string password = text(outbound, "password").value_or("");
  // Only "none" may go without a password.
  if (method != "none" && password.empty()) {
    return Error{"Shadowsocks server has an empty password"};
  }
  if (key_bytes_2022(method) != 0 && !is_2022_password(method, password)) {
    return Error{fmt::format("Shadowsocks password for {} is not the Base64 of a {}-byte key",
                             method, key_bytes_2022(method))};
  }
  // The engine's Shadowsocks outbound has neither; a feed can still say so.
  if (outbound.contains("tls")) return Error{"Shadowsocks server cannot use TLS"};
  if (outbound.contains("transport")) return Error{"Shadowsocks server cannot use a transport"};
  return {};
}

// An optional word of `outbound[key]` that must be one of `words`.
template <std::size_t N>
Result<void> check_word(const Value& outbound, const char* key,
                        const std::array<std::string_view, N>& words, std::string_view what) {
  // An absent or non-string value passes, but an empty string is a present word and is refused
  // unless the table lists it.
  if (auto word = text(outbound, key); word && !listed(words, *word)) {
    return Error{fmt::format("Unsupported {}: {}", what, *word)};
  }
  return {};
}

}  // namespace

bool is_utls_fingerprint(std::string_view name) { return listed(UTLS_FINGERPRINTS, name); }

bool is_shadowsocks_method(std::string_view method) { return listed(SHADOWSOCKS_METHODS, method); }

bool is_ip_cidr(std::string_view value) {
  // The engine reads a range ("10.0.0.0/8"), else a bare address.
  if (const std::size_t slash = value.rfind('/'); slash != std::string_view::npos) {
    auto address = base::ip::parse(value.substr(0, slash));
    const std::string_view bits = value.substr(slash + 1);
    // The length must be one to three digits without a leading zero: "0" and "24" pass, "08" does
    // not. The three-digit cap also keeps the sum below at 999 or less, so it cannot overflow.
    if (address && !bits.empty() && bits.size() <= 3 && (bits.size() == 1 || bits[0] != '0') &&
        std::all_of(bits.begin(), bits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      unsigned length = 0;
      // "24" gives 0*10+2 = 2, then 2*10+4 = 24.
      for (char c : bits) length = length * 10 + static_cast<unsigned>(c - '0');
      if (length <= (address->is_v4() ? 32U : 128U)) return true;
    }
  }
  // A "%" introduces an IPv6 zone, as in "fe80::1%eth0", which goes to the zone-aware split
  // instead of the plain parser.
  if (value.find('%') == std::string_view::npos) return base::ip::parse(value).has_value();
  return is_zoned_ipv6(value);
}

bool is_zoned_ipv6(std::string_view value) { return base::ip::split_zoned_v6(value).has_value(); }

Result<void> check_outbound(const Value& outbound) {
  const std::string type = text(outbound, "type").value_or("");
  // protocol may point into type, so type has to stay alive and unchanged until the last check
  // below.
  const std::string_view protocol = label(type);
  if (type == "shadowsocks") {
    if (auto checked = check_shadowsocks(outbound); !checked) return checked;
  } else if (type == "vmess") {
    if (auto checked = check_word(outbound, "security", VMESS_SECURITY, "VMess security");
        !checked) {
      return checked;
    }
  } else if (type == "vless") {
    if (auto checked = check_word(outbound, "flow", VLESS_FLOWS, "VLESS flow"); !checked) {
      return checked;
    }
  } else if (type == "tuic") {
    if (!is_uuid(text(outbound, "uuid").value_or(""))) {
      return Error{"TUIC server's UUID is not a UUID"};
    }
    if (auto checked = check_word(outbound, "congestion_control", TUIC_CONGESTION_CONTROL,
                                  "TUIC congestion control");
        !checked) {
      return checked;
    }
  } else if (type == "hysteria2") {
    if (auto obfs = outbound.find("obfs"); obfs != outbound.end()) {
      if (auto checked = check_word(*obfs, "type", HYSTERIA2_OBFS, "Hysteria2 obfs type");
          !checked) {
        return checked;
      }
      // Once obfs is present its password is required; missing, non-string and empty values are
      // refused alike, even though the obfs type itself may be absent.
      if (text(*obfs, "password").value_or("").empty()) {
        return Error{"Hysteria2 server's obfs has no password"};
      }
    }
  }
  // Types without a branch above, Trojan among them, are still checked from here on. A Shadowsocks
  // outbound that gets this far has neither key, as check_shadowsocks has already refused both.
  if (auto tls = outbound.find("tls"); tls != outbound.end()) {
    if (auto checked = check_tls(*tls, protocol); !checked) return checked;
  }
  if (auto transport = outbound.find("transport"); transport != outbound.end()) {
    if (auto checked = check_transport(*transport, protocol); !checked) return checked;
  }
  return {};
}

}  // namespace core::engine_rules
