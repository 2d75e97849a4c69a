/*
 * Turns URL text into a Url with its parts and its normalized href, by a state machine in the
 * manner of the WHATWG URL Standard. parse cleans the input, run_parser walks it byte by byte and
 * fills a Record, and finish joins the Record into the Url. A base URL is first split back into a
 * Record, so relative input can take over its parts. split_plain and parse_plain are a shortcut
 * beside this: they accept only non-special URLs that are already in normalized form and return
 * nothing for the rest, which then need parse.
 */
#include "base/url.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

#include "base/ip_address.h"
#include "base/percent.h"
#include "base/utf8.h"

namespace base::url {
namespace {

// Negative, so it cannot equal an input byte, which the `at` helpers return as 0 to 255. The
// character tests take an int so that END can be passed to them and simply fails.
constexpr int END = -1;  // the end-of-input code point

const char* const RELATIVE_WITHOUT_BASE = "relative URL without a base";
const char* const RELATIVE_WITH_OPAQUE_BASE = "relative URL with a cannot-be-a-base base";
const char* const EMPTY_HOST = "empty host";
const char* const INVALID_PORT = "invalid port number";
const char* const INVALID_IPV4 = "invalid IPv4 address";
const char* const INVALID_IPV6 = "invalid IPv6 address";
const char* const INVALID_DOMAIN_CHARACTER = "invalid domain character";
const char* const INVALID_IDNA = "invalid international domain name";
const char* const IDNA_UNSUPPORTED = "international domain names are not supported";

// ---------------------------------------------------------------------------
// Character classes and percent-encode sets.

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// The first test covers controls, DEL and non-ASCII bytes for every set, so the cases list
// printable characters only. "%" is in no set: an escape already in the input passes through, and
// "%20" does not become "%2520".
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case EncodeSet::Path:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' ||
             c == '{' || c == '}';
    case EncodeSet::Userinfo:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' ||
             c == '{' || c == '}' || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return false;
}

// Non-ASCII bytes are always in the set, so encoding byte by byte is the same
// as UTF-8 percent-encoding each code point.
void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  static const char HEX[] = "0123456789ABCDEF";
  if (in_set(c, set)) {
    out.push_back('%');
    out.push_back(HEX[c >> 4]);
    out.push_back(HEX[c & 0xF]);
  } else {
    out.push_back(static_cast<char>(c));
  }
}

std::string encode_all(std::string_view text, EncodeSet set) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) append_encoded(out, static_cast<unsigned char>(c), set);
  return out;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// "%" is not listed here, since an opaque host keeps its escapes as written. The domain test below
// adds it, because a domain has been decoded by then and a "%" left over is a broken or doubly
// encoded escape.
bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// ---------------------------------------------------------------------------
// Hosts.

struct Host {
  HostKind kind = HostKind::None;
  std::string text;  // serialized
};

// Takes the text between the brackets. `piece` is the index of the next 16-bit group, and
// `compress` is the index just after a "::", or -1 while none was seen; the groups read after it
// are moved to the end once the input is used up.
Result<Host> parse_ipv6_host(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  const std::size_t n = input.size();
  auto at = [&](std::size_t i) -> int {
    return i < n ? static_cast<unsigned char>(input[i]) : END;
  };
  const Error invalid{INVALID_IPV6};
  // A leading colon is valid only as part of "::", which stands for at least one zero group, so
  // reading goes on at group 1.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return invalid;
    p += 2;
    ++piece;
    compress = piece;
  }
  while (at(p) != END) {
    if (piece == 8) return invalid;
    if (at(p) == ':') {
      // The colon that ends a group is consumed with that group, so a colon met here is the second
      // one of "::". Only one "::" may occur, as two would leave the lengths of the gaps open.
      if (compress != -1) return invalid;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && is_hex(at(p))) {
      const int c = at(p);
      value = value * 16 + static_cast<unsigned>(is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return invalid;
      // The digits were read as hex but belong to a dotted IPv4 tail, so they are read again as
      // decimal. The tail fills two groups, hence at most six may come before it.
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return invalid;
      int numbers_seen = 0;
      while (at(p) != END) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return invalid;
          }
        }
        if (!is_digit(at(p))) return invalid;
        while (is_digit(at(p))) {
          const int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return invalid;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return invalid;
          ++p;
        }
        // Two decimal numbers share one group: 192 then 168 gives 192 * 256 + 168 = 0xC0A8. The
        // group index therefore moves on only after the second and the fourth number.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return invalid;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon at the end, as in "1:", is an error. In "1::" the next character is another
      // colon, which the top of the loop handles.
      if (at(p) == END) return invalid;
    } else if (at(p) != END) {
      return invalid;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    // Moves the groups after "::" to the end, last one first, and leaves zeros in the gap. For
    // "1::2" compress is 2 and piece is 3, so one swap exchanges groups 2 and 7 and gives
    // 1:0:0:0:0:0:0:2.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return invalid;
  }
  ip::Address ip;
  ip.family = ip::Address::Family::V6;
  for (int k = 0; k < 8; ++k) {
    ip.bytes[2 * k] = static_cast<std::uint8_t>(address[k] >> 8);
    ip.bytes[2 * k + 1] = static_cast<std::uint8_t>(address[k] & 0xFF);
  }
  return Host{HostKind::Ipv6, "[" + ip::to_string_hex_groups(ip) + "]"};
}

// One part of an IPv4 host: decimal, "0x" hex or "0" octal. Values beyond
// 2^32 are held as 2^32, which is too large for any position.
struct Ipv4Number {
  bool ok;
  std::uint64_t value;
};

// The prefix decides the radix, and a lone "0" stays decimal. A digit outside the radix fails the
// whole part, as in "08".
Ipv4Number parse_ipv4_number(std::string_view input) {
  if (input.empty()) return {false, 0};
  unsigned radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  // Only a prefix was there: "0x" counts as zero.
  if (input.empty()) return {true, 0};
  constexpr std::uint64_t LIMIT = std::uint64_t{1} << 32;
  std::uint64_t value = 0;
  for (char c : input) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (radix == 16 && ((c | 0x20) >= 'a' && (c | 0x20) <= 'f')) {
      digit = static_cast<unsigned>((c | 0x20) - 'a' + 10);
    } else {
      return {false, 0};
    }
    if (digit >= radix) return {false, 0};
    value = value * radix + digit;
    // Capping after each digit keeps the next multiplication well inside 64 bits however long the
    // input is, and the capped value still fails the range checks of parse_ipv4_host.
    if (value > LIMIT) value = LIMIT;
  }
  return {true, value};
}

// Returns at least one part, since empty input gives one empty part. Callers rely on this when
// they use back() without a check.
std::vector<std::string_view> split_dots(std::string_view input) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = input.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(input.substr(start));
      return parts;
    }
    parts.push_back(input.substr(start, dot - start));
    start = dot + 1;
  }
}

// Decides whether a host is read as IPv4 or as a domain, by its last part alone; one trailing dot
// is ignored. "example.0x1f" counts as a number and then fails as IPv4 rather than passing as a
// domain.
bool ends_in_a_number(std::string_view input) {
  std::vector<std::string_view> parts = split_dots(input);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  bool all_digits = !last.empty();
  for (char c : last) all_digits = all_digits && is_digit(c);
  if (all_digits) return true;
  return parse_ipv4_number(last).ok;
}

Result<Host> parse_ipv4_host(std::string_view input) {
  std::vector<std::string_view> parts = split_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return Error{INVALID_IPV4};
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    const Ipv4Number number = parse_ipv4_number(part);
    if (!number.ok) return Error{INVALID_IPV4};
    numbers.push_back(number.value);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return Error{INVALID_IPV4};
  }
  const std::uint64_t last = numbers.back();
  // The last part fills all bytes that the parts before it leave. "10.1" has two parts, so the
  // last may be anything below 2^24, and the result is (10 << 24) + 1, written 10.0.0.1. A single
  // part may use all 32 bits; the capped 2^32 is just too large.
  if (last >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return Error{INVALID_IPV4};
  std::uint64_t ipv4 = last;
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return Host{HostKind::Ipv4,
              std::to_string((ipv4 >> 24) & 0xFF) + "." + std::to_string((ipv4 >> 16) & 0xFF) +
                  "." + std::to_string((ipv4 >> 8) & 0xFF) + "." + std::to_string(ipv4 & 0xFF)};
}

// RFC 3492 decoding of the part of a label after "xn--"; false when the text
// is not valid Punycode.
bool punycode_decode(std::string_view input, std::u32string& out) {
  constexpr std::uint32_t BASE = 36, TMIN = 1, TMAX = 26, SKEW = 38, DAMP = 700;
  out.clear();
  // Everything before the last "-" is taken literally; what follows encodes the insertions.
  // Without a "-" there are no literal characters.
  const std::size_t delimiter = input.rfind('-');
  std::size_t in = 0;
  if (delimiter != std::string_view::npos) {
    for (std::size_t k = 0; k < delimiter; ++k) {
      if (static_cast<unsigned char>(input[k]) >= 0x80) return false;
      out.push_back(static_cast<unsigned char>(input[k]));
    }
    in = delimiter + 1;
  }
  std::uint32_t n = 128;
  std::uint32_t i = 0;
  std::uint32_t bias = 72;
  while (in < input.size()) {
    const std::uint32_t old_i = i;
    std::uint32_t w = 1;
    for (std::uint32_t k = BASE;; k += BASE) {
      if (in >= input.size()) return false;
      const char c = input[in++];
      std::uint32_t digit;
      if (c >= 'a' && c <= 'z') {
        digit = static_cast<std::uint32_t>(c - 'a');
      } else if (c >= 'A' && c <= 'Z') {
        digit = static_cast<std::uint32_t>(c - 'A');
      } else if (c >= '0' && c <= '9') {
        digit = static_cast<std::uint32_t>(c - '0' + 26);
      } else {
        return false;
      }
      // Both this check and the one before `w` grows divide instead of multiplying, so that
      // overflow is found before it happens; a wrapped value would decode to a wrong character.
      if (digit > (0xFFFFFFFFu - i) / w) return false;
      i += digit * w;
      const std::uint32_t t = k <= bias ? TMIN : (k >= bias + TMAX ? TMAX : k - bias);
      if (digit < t) break;
      if (w > 0xFFFFFFFFu / (BASE - t)) return false;
      w *= BASE - t;
    }
    // Bias adaptation.
    const auto points = static_cast<std::uint32_t>(out.size() + 1);
    // The first delta is scaled down much more than later ones, as it also has to cover the
    // distance from 128 to the script in use. The bias then sets the digit thresholds for the next
    // insertion.
    std::uint32_t delta = old_i == 0 ? (i - old_i) / DAMP : (i - old_i) / 2;
    delta += delta / points;
    std::uint32_t k = 0;
    while (delta > ((BASE - TMIN) * TMAX) / 2) {
      delta /= BASE - TMIN;
      k += BASE;
    }
    bias = k + (BASE - TMIN + 1) * delta / (delta + SKEW);
    // `i` holds two things: its quotient by the new length raises the code point, its remainder is
    // the place to insert. For "bcher-kva" the digits 10, 21 and 0 give i = 10 + 21 * 35 = 745;
    // with 6 points that is 128 + 124 = 252, "ü", at index 1, so the result is "bücher".
    if (i / points > 0x10FFFFu - n) return false;
    n += i / points;
    i %= points;
    // Surrogates are not characters, so a label that decodes to one is refused.
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return false;
    out.insert(out.begin() + i, static_cast<char32_t>(n));
    ++i;
  }
  return true;
}

// The checks on "xn--" labels that need no Unicode tables: the Punycode must
// decode to something non-empty that is not plain ASCII and holds no ASCII
// that the label could not hold as such.
bool punycode_label_ok(std::string_view label) {
  // The caller has checked the "xn--" prefix, so cutting off four characters is within range.
  std::u32string decoded;
  if (!punycode_decode(label.substr(4), decoded)) return false;
  if (decoded.empty()) return false;
  bool has_non_ascii = false;
  for (char32_t c : decoded) {
    if (c >= 0x80 && c <= 0x9F) {
      return false;  // C1 controls are never valid in a label
    } else if (c >= 0x80) {
      has_non_ascii = true;
    } else if ((c >= 'A' && c <= 'Z') || c == '.' ||
               is_forbidden_domain_code_point(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  // Plain ASCII needs no Punycode, so "xn--abc-", which decodes to "abc", is refused; otherwise
  // one name could be written in two ways.
  return has_non_ascii;
}

// Brackets select IPv6 for any scheme. Beyond that, only special schemes have real domains: their
// hosts are decoded, lowercased and tested for IPv4, while other hosts stay opaque and keep their
// case and escapes.
Result<Host> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return Error{INVALID_IPV6};
    return parse_ipv6_host(input.substr(1, input.size() - 2));
  }
  if (!special) {
    for (char c : input) {
      if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) {
        return Error{INVALID_DOMAIN_CHARACTER};
      }
    }
    if (input.empty()) return Host{HostKind::Empty, ""};
    return Host{HostKind::Opaque, encode_all(input, EncodeSet::C0Control)};
  }

  // Decoding comes before all checks on the domain, so an escape cannot carry a forbidden
  // character past them: "a%2Fb" becomes "a/b" and fails, while "EXAMPLE%2Ecom" ends up as
  // "example.com". Bytes that are not UTF-8 become U+FFFD and fail as non-ASCII.
  const std::string domain = utf8::to_lossy(percent::decode_bytes(input));
  std::string ascii;
  ascii.reserve(domain.size());
  for (char c : domain) {
    if (static_cast<unsigned char>(c) >= 0x80) return Error{IDNA_UNSUPPORTED};
    ascii.push_back(to_lower(c));
  }
  // Runs on the lowercased text, so "XN--" labels are checked as well.
  for (std::string_view label : split_dots(ascii)) {
    if (label.size() >= 4 && label.substr(0, 4) == "xn--" && !punycode_label_ok(label)) {
      return Error{INVALID_IDNA};
    }
  }
  if (ascii.empty()) return Error{INVALID_IDNA};
  for (char c : ascii) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) {
      return Error{INVALID_DOMAIN_CHARACTER};
    }
  }
  if (ends_in_a_number(ascii)) return parse_ipv4_host(ascii);
  return Host{HostKind::Domain, std::move(ascii)};
}

// ---------------------------------------------------------------------------
// The URL record while parsing: the path as segments.

struct Record {
  std::string scheme;
  std::string username;
  std::string password;
  Host host;
  std::optional<std::uint16_t> port;
  // Each segment is written with a "/" before it, so an empty last segment stands for a trailing
  // slash: "/a/" is held as "a" and "".
  std::vector<std::string> segments;
  std::string opaque;
  // Chooses which form of the path counts: `opaque` when true, `segments` when false.
  bool opaque_path = false;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool special() const { return is_special_scheme(scheme); }
};

// Undoes the joining that finish does, since relative references work on single segments. A
// non-opaque path must be empty or start with "/", which is cut off first: "/a/b" gives "a" and
// "b", and "/" gives one empty segment.
Record record_from(const Url& url) {
  Record r;
  r.scheme = url.scheme;
  r.username = url.username;
  r.password = url.password;
  r.host = Host{url.host_kind, url.host};
  r.port = url.port;
  r.opaque_path = url.opaque_path;
  if (url.opaque_path) {
    r.opaque = url.path;
  } else if (!url.path.empty()) {
    std::string_view rest = std::string_view(url.path).substr(1);
    while (true) {
      const std::size_t slash = rest.find('/');
      r.segments.emplace_back(rest.substr(0, slash));
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
  }
  r.query = url.query;
  r.fragment = url.fragment;
  return r;
}

// Accepts "C|" as well as "C:". The Path state rewrites the first form to the second when it
// stores the segment.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) &&
         (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return is_windows_drive_letter(s) && s[1] == ':';
}

// Whether `s` starts with a drive letter followed by the end or one of "/\?#".
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

void shorten_path(Record& r) {
  if (r.scheme == "file" && r.segments.size() == 1 &&
      is_normalized_windows_drive_letter(r.segments[0])) {
    return;
  }
  if (!r.segments.empty()) r.segments.pop_back();
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (to_lower(a[i]) != to_lower(b[i])) return false;
  }
  return true;
}

// The path is not percent-decoded, so the escaped spellings of a dot must be recognized too;
// otherwise "%2e%2e" would stay in the path as an ordinary segment.
bool is_single_dot(std::string_view s) { return s == "." || equals_ignore_case(s, "%2e"); }

bool is_double_dot(std::string_view s) {
  return s == ".." || equals_ignore_case(s, ".%2e") || equals_ignore_case(s, "%2e.") ||
         equals_ignore_case(s, "%2e%2e");
}

// Empties the Record except for its segments, which are copied into the path and looked at again
// while the href is built.
Url finish(Record&& r) {
  Url url;
  url.scheme = std::move(r.scheme);
  url.username = std::move(r.username);
  url.password = std::move(r.password);
  url.host_kind = r.host.kind;
  url.host = std::move(r.host.text);
  url.port = r.port;
  url.opaque_path = r.opaque_path;
  if (r.opaque_path) {
    url.path = std::move(r.opaque);
  } else {
    for (const std::string& segment : r.segments) {
      url.path += '/';
      url.path += segment;
    }
  }
  url.query = std::move(r.query);
  url.fragment = std::move(r.fragment);

  std::string& href = url.href;
  href = url.scheme + ":";
  if (url.has_host()) {
    href += "//";
    if (!url.username.empty() || !url.password.empty()) {
      href += url.username;
      if (!url.password.empty()) href += ":" + url.password;
      href += "@";
    }
    href += url.host;
    if (url.port) href += ":" + std::to_string(*url.port);
  } else if (!url.opaque_path && r.segments.size() > 1 && r.segments[0].empty()) {
    // Without a host, a path that starts with an empty segment would put "//" right after the
    // scheme, and a second parse would take what follows as a host. Segments "" and "x" therefore
    // give "a:/.//x"; the "/." goes into the href only, not into the path.
    href += "/.";
  }
  href += url.path;
  // A query that is present but empty still writes its "?", so "a:b?" and "a:b" stay different;
  // the fragment works the same way.
  if (url.query) href += "?" + *url.query;
  if (url.fragment) href += "#" + *url.fragment;
  return url;
}

// Leading and trailing C0 controls and spaces go, then every tab and line
// break; ill-formed UTF-8 becomes U+FFFD so the parser sees code points.
std::string preprocess(std::string_view input) {
  std::size_t begin = 0;
  std::size_t end = input.size();
  while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
  std::string cleaned;
  cleaned.reserve(end - begin);
  // Tabs and line breaks go from the middle as well, so a link wrapped over two lines is read as
  // one.
  for (std::size_t i = begin; i < end; ++i) {
    const char c = input[i];
    if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
  }
  // Checked after the removal, because dropping a tab can bring the bytes of one character back
  // together.
  if (utf8::is_valid(cleaned)) return cleaned;
  return utf8::to_lossy(cleaned);
}

enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

// One round of the loop handles the byte at `pointer` in the current state and then moves on by
// one. A state that steps back by one hands the same byte to the next state. `base_url` may be
// null, and relative input then fails. The first error ends the parse, and no partial Url is
// returned.
Result<Url> run_parser(const std::string& input, const Url* base_url) {
  std::optional<Record> base_record;
  if (base_url != nullptr) base_record = record_from(*base_url);
  const Record* base = base_record ? &*base_record : nullptr;

  Record url;
  State state = State::SchemeStart;
  // Collects the text of the part being read. A state that leaves text in it passes that text to
  // the next state, so it has to be cleared wherever that is not wanted.
  std::string buffer;
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;
  const auto n = static_cast<std::ptrdiff_t>(input.size());
  std::ptrdiff_t pointer = 0;

  auto at = [&](std::ptrdiff_t i) -> int {
    return i >= 0 && i < n ? static_cast<unsigned char>(input[static_cast<std::size_t>(i)]) : END;
  };
  auto remaining = [&]() -> std::string_view {
    const std::ptrdiff_t start = pointer + 1;
    if (start >= n) return {};
    return std::string_view(input).substr(static_cast<std::size_t>(start));
  };
  auto rest_from_pointer = [&]() -> std::string_view {
    if (pointer >= n) return {};
    return std::string_view(input).substr(static_cast<std::size_t>(pointer < 0 ? 0 : pointer));
  };

  while (true) {
    const int c = at(pointer);
    switch (state) {
      case State::SchemeStart:
        if (is_alpha(c)) {
          buffer.push_back(to_lower(static_cast<char>(c)));
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --pointer;
        }
        break;

      case State::Scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(to_lower(static_cast<char>(c)));
        } else if (c == ':') {
          url.scheme = buffer;
          buffer.clear();
          // "file" is special too, so it must be tested first to get its own states.
          if (url.scheme == "file") {
            state = State::File;
          } else if (url.special() && base != nullptr && base->scheme == url.scheme) {
            state = State::SpecialRelativeOrAuthority;
          } else if (url.special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (remaining().substr(0, 1) == "/") {
            state = State::PathOrAuthority;
            ++pointer;
          } else {
            // No slash after a non-special scheme, as in "mailto:x": the rest is one opaque string
            // without segments or host.
            url.opaque_path = true;
            url.opaque.clear();
            state = State::OpaquePath;
          }
        } else {
          buffer.clear();
          state = State::NoScheme;
          // What looked like a scheme was none, as in "foo/bar". The step at the end of the loop
          // moves the pointer from -1 to 0, so the input is read again from its start as relative.
          pointer = -1;
        }
        break;

      case State::NoScheme:
        if (base == nullptr) return Error{RELATIVE_WITHOUT_BASE};
        // An opaque path has no segments to resolve against, so only a new fragment can be applied
        // to such a base.
        if (base->opaque_path && c != '#') return Error{RELATIVE_WITH_OPAQUE_BASE};
        if (base->opaque_path && c == '#') {
          url.scheme = base->scheme;
          url.opaque_path = true;
          url.opaque = base->opaque;
          url.query = base->query;
          url.fragment = std::string();
          state = State::Fragment;
        } else if (base->scheme != "file") {
          state = State::Relative;
          --pointer;
        } else {
          state = State::File;
          --pointer;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && remaining().substr(0, 1) == "/") {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++pointer;
        } else {
          state = State::Relative;
          --pointer;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --pointer;
        }
        break;

      case State::Relative:
        // Must be set before the tests below, since special() looks at url.scheme, and that
        // decides whether a backslash counts as a slash.
        url.scheme = base->scheme;
        if (c == '/') {
          state = State::RelativeSlash;
        } else if (url.special() && c == '\\') {
          state = State::RelativeSlash;
        } else {
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          url.segments = base->segments;
          url.query = base->query;
          if (c == '?') {
            // The Query and Fragment states write through these optionals, so each switch to one
            // of them has to give its optional a value first.
            url.query = std::string();
            state = State::Query;
          } else if (c == '#') {
            url.fragment = std::string();
            state = State::Fragment;
          } else if (c != END) {
            url.query.reset();
            shorten_path(url);
            state = State::Path;
            --pointer;
          }
        }
        break;

      case State::RelativeSlash:
        if (url.special() && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          // One slash keeps the host, port and user information of the base but none of its path
          // or query.
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          state = State::Path;
          --pointer;
        }
        break;

      case State::SpecialAuthoritySlashes:
        if (c == '/' && remaining().substr(0, 1) == "/") {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++pointer;
        } else {
          state = State::SpecialAuthorityIgnoreSlashes;
          --pointer;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --pointer;
        }
        break;

      case State::Authority:
        if (c == '@') {
          // Only the last "@" ends the user information; an earlier one turns out to be part of
          // it. For "a@b@c" the first "@" stores "a", the second makes the buffer "%40b", and the
          // user name becomes "a%40b" with host "c". The inserted "%" is not escaped again.
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char b : buffer) {
            // The first ":" separates user name and password and is dropped. The flag outlives a
            // further "@", so later colons go into the password as "%3A".
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username,
                           static_cast<unsigned char>(b), EncodeSet::Userinfo);
          }
          buffer.clear();
        } else if (c == END || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return Error{EMPTY_HOST};
          pointer -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::Host:
        // Inside brackets a colon belongs to the IPv6 address and does not start a port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return Error{EMPTY_HOST};
          auto host = parse_host(buffer, url.special());
          if (!host) return host.error();
          url.host = std::move(*host);
          buffer.clear();
          state = State::Port;
        } else if (c == END || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          --pointer;
          if (url.special() && buffer.empty()) return Error{EMPTY_HOST};
          auto host = parse_host(buffer, url.special());
          if (!host) return host.error();
          url.host = std::move(*host);
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::Port:
        if (is_digit(c)) {
          buffer.push_back(static_cast<char>(c));
        } else if (c == END || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          // A colon without digits, as in "h:", is accepted and means no port.
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              // Tested after each digit, so a long run of digits is refused before the number can
              // overflow.
              if (port > 65535) return Error{INVALID_PORT};
            }
            const auto fallback = default_port(url.scheme);
            if (fallback && *fallback == port) {
              url.port.reset();
            } else {
              url.port = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::PathStart;
          --pointer;
        } else {
          return Error{INVALID_PORT};
        }
        break;

      case State::File:
        url.scheme = "file";
        url.host = Host{HostKind::Empty, ""};
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base != nullptr && base->scheme == "file") {
          url.host = base->host;
          url.segments = base->segments;
          url.query = base->query;
          if (c == '?') {
            url.query = std::string();
            state = State::Query;
          } else if (c == '#') {
            url.fragment = std::string();
            state = State::Fragment;
          } else if (c != END) {
            url.query.reset();
            if (!starts_with_windows_drive_letter(rest_from_pointer())) {
              shorten_path(url);
            } else {
              url.segments.clear();
            }
            state = State::Path;
            --pointer;
          }
        } else {
          state = State::Path;
          --pointer;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base != nullptr && base->scheme == "file") {
            url.host = base->host;
            if (!starts_with_windows_drive_letter(rest_from_pointer()) && !base->segments.empty() &&
                is_normalized_windows_drive_letter(base->segments[0])) {
              url.segments.push_back(base->segments[0]);
            }
          }
          state = State::Path;
          --pointer;
        }
        break;

      case State::FileHost:
        if (c == END || c == '/' || c == '\\' || c == '?' || c == '#') {
          --pointer;
          if (is_windows_drive_letter(buffer)) {
            state = State::Path;
          } else if (buffer.empty()) {
            url.host = Host{HostKind::Empty, ""};
            state = State::PathStart;
          } else {
            auto host = parse_host(buffer, url.special());
            if (!host) return host.error();
            // Tested after parse_host, so "LOCALHOST" is lowercased by then and is dropped as
            // well.
            if (host->text == "localhost") *host = Host{HostKind::Empty, ""};
            url.host = std::move(*host);
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::PathStart:
        if (url.special()) {
          state = State::Path;
          if (c != '/' && c != '\\') --pointer;
        } else if (c == '?') {
          url.query = std::string();
          state = State::Query;
        } else if (c == '#') {
          url.fragment = std::string();
          state = State::Fragment;
        } else if (c != END) {
          state = State::Path;
          if (c != '/') --pointer;
        }
        break;

      case State::Path:
        if (c == END || c == '/' || (url.special() && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (url.special() && c == '\\');
          if (is_double_dot(buffer)) {
            shorten_path(url);
            // A dot segment at the end still leaves a trailing slash: "/a/b/.." gives "/a/" and
            // "/a/." gives "/a/". When a slash follows, the next segment supplies it, so "/a/../b"
            // gives "/b".
            if (!slash) url.segments.emplace_back();
          } else if (is_single_dot(buffer) && !slash) {
            url.segments.emplace_back();
          } else if (!is_single_dot(buffer)) {
            // Only the first segment of a file URL can be a drive, so "C|" further along the path
            // is kept as it is.
            if (url.scheme == "file" && url.segments.empty() && is_windows_drive_letter(buffer)) {
              buffer[1] = ':';
            }
            url.segments.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query = std::string();
            state = State::Query;
          }
          if (c == '#') {
            url.fragment = std::string();
            state = State::Fragment;
          }
        } else {
          append_encoded(buffer, static_cast<unsigned char>(c), EncodeSet::Path);
        }
        break;

      case State::OpaquePath:
        if (c == '?') {
          url.query = std::string();
          state = State::Query;
        } else if (c == '#') {
          url.fragment = std::string();
          state = State::Fragment;
        } else if (c != END) {
          append_encoded(url.opaque, static_cast<unsigned char>(c), EncodeSet::C0Control);
        }
        break;

      case State::Query:
        if (c == '#' || c == END) {
          // The two sets differ in the apostrophe, which becomes "%27" in special URLs only.
          const EncodeSet set = url.special() ? EncodeSet::SpecialQuery : EncodeSet::Query;
          for (char b : buffer) append_encoded(*url.query, static_cast<unsigned char>(b), set);
          buffer.clear();
          if (c == '#') {
            url.fragment = std::string();
            state = State::Fragment;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::Fragment:
        if (c != END)
          append_encoded(*url.fragment, static_cast<unsigned char>(c), EncodeSet::Fragment);
        break;
    }
    // The breaks above leave only the switch; this one leaves the loop. It comes after the switch,
    // so that the states see END and can store what they have buffered. A state that steps back at
    // END gets below `n` and so gives the next state its turn with END.
    if (pointer >= n) break;
    ++pointer;
  }
  return finish(std::move(url));
}

}  // namespace

bool Url::is_special() const { return is_special_scheme(scheme); }

// An empty result means that no port was given and the scheme has none of its own. A missing port
// alone may just be the default one that the parser dropped.
std::optional<std::uint16_t> Url::port_or_default() const {
  if (port) return port;
  return default_port(scheme);
}

form_urlencoded::Pairs Url::query_pairs() const {
  if (!query) return {};
  return form_urlencoded::parse(*query);
}

// Shows the port only where it differs from the scheme's default, as parse has dropped it
// otherwise.
std::string Url::host_with_port() const {
  if (!port) return host;
  return host + ":" + std::to_string(*port);
}

std::string Url::port_text() const { return port ? std::to_string(*port) : std::string(); }

// An empty query gives an empty string here although the href keeps its "?"; hash() does the same
// for the fragment.
std::string Url::search() const {
  if (!query || query->empty()) return {};
  return "?" + *query;
}

std::string Url::hash() const {
  if (!fragment || fragment->empty()) return {};
  return "#" + *fragment;
}

Result<Url> parse(std::string_view input, const Url* base) {
  return run_parser(preprocess(input), base);
}

namespace {

// Printable ASCII that no part of a non-special URL escapes or rewrites;
// the delimiters among it are split on below.
constexpr auto PLAIN_URL_CHARS = [] {
  std::array<bool, 256> table{};
  for (int c = 0x21; c < 0x7F; ++c) table[static_cast<std::size_t>(c)] = true;
  for (unsigned char c : std::string_view("\"<>`\\^{}|[]")) table[c] = false;
  return table;
}();

// Narrower than what parse accepts in an opaque host: escapes and other punctuation are left to
// parse.
bool is_plain_host_char(char c) {
  return is_alpha(c) || is_digit(c) || c == '.' || c == '-' || c == '_';
}

}  // namespace

// Accepts the input only if parse would serialize it to the very same text; each early return is a
// case where the two could differ, or where telling would take more work. An empty result
// therefore means "use parse", not "invalid".
std::optional<PlainUrl> split_plain(std::string_view input) {
  for (char c : input) {
    if (!PLAIN_URL_CHARS[static_cast<unsigned char>(c)]) return std::nullopt;
  }
  const std::size_t colon = input.find(':');
  // The position of the colon is tested first, so input[0] is not read on empty input.
  if (colon == std::string_view::npos || colon == 0 || input[0] < 'a' || input[0] > 'z') {
    return std::nullopt;
  }
  const std::string_view scheme = input.substr(0, colon);
  for (char c : scheme) {
    if (!((c >= 'a' && c <= 'z') || is_digit(c) || c == '+' || c == '-' || c == '.')) {
      return std::nullopt;
    }
  }
  // Special URLs are changed in more ways, such as an added "/" or a dropped default port, so they
  // are left to parse.
  if (is_special_scheme(scheme) || input.substr(colon + 1, 2) != "//") return std::nullopt;

  PlainUrl url;
  url.scheme = scheme;
  std::string_view rest = input.substr(colon + 3);
  // The fragment is cut off first, then the query, and only then is the authority looked for: "?"
  // may occur in a fragment, and "/" or "@" in either, without meaning anything there.
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
    url.query = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) {
    const std::string_view path = rest.substr(slash);
    // Dot segments, plain or escaped, would be resolved by parse. Refusing each "." and "%" is a
    // coarse but cheap test, which also sends "/a.b" to parse.
    if (std::any_of(path.begin(), path.end(), [](char c) { return c == '.' || c == '%'; })) {
      return std::nullopt;
    }
    url.path = path;
  }

  std::string_view host_port = authority;
  if (const std::size_t at = authority.find('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    host_port = authority.substr(at + 1);
    // A second "@", a second ":" and these two are escaped in user information.
    if (host_port.find('@') != std::string_view::npos ||
        std::any_of(userinfo.begin(), userinfo.end(),
                    [](char c) { return c == ';' || c == '='; })) {
      return std::nullopt;
    }
    const std::size_t split = userinfo.find(':');
    url.username = userinfo.substr(0, split);
    if (split != std::string_view::npos) {
      const std::string_view password = userinfo.substr(split + 1);
      // An empty password serializes without its ":".
      if (password.empty() || password.find(':') != std::string_view::npos) return std::nullopt;
      url.password = password;
    }
    // Empty user information serializes without its "@".
    if (userinfo.empty()) return std::nullopt;
  }
  const std::size_t port_colon = host_port.find(':');
  const std::string_view host = host_port.substr(0, port_colon);
  if (host.empty() || !std::all_of(host.begin(), host.end(), is_plain_host_char)) {
    return std::nullopt;
  }
  url.host = host;
  if (port_colon != std::string_view::npos) {
    const std::string_view digits = host_port.substr(port_colon + 1);
    // The serialization drops leading zeros.
    if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
    std::uint32_t port = 0;  // held at 100000 once past the largest port
    for (char c : digits) {
      if (!is_digit(c)) return std::nullopt;
      // The cap keeps the sum in range for input of any length: 100000 * 10 + 9 fits in 32 bits,
      // and a capped port stays above 65535.
      port = std::min<std::uint32_t>(port * 10 + static_cast<std::uint32_t>(c - '0'), 100000);
    }
    if (port > 65535) return std::nullopt;
    url.port = static_cast<std::uint16_t>(port);
  }
  return url;
}

std::optional<Url> parse_plain(std::string_view input) {
  const std::optional<PlainUrl> plain = split_plain(input);
  if (!plain) return std::nullopt;
  Url url;
  // The input itself can serve as the href, because split_plain accepts only text that is already
  // normalized.
  url.href = std::string(input);
  url.scheme = std::string(plain->scheme);
  url.username = std::string(plain->username);
  url.password = std::string(plain->password);
  // split_plain has refused special schemes and empty hosts, and for what remains parse_host would
  // give this kind too.
  url.host_kind = HostKind::Opaque;
  url.host = std::string(plain->host);
  url.port = plain->port;
  url.path = std::string(plain->path);
  if (plain->query) url.query = std::string(*plain->query);
  if (plain->fragment) url.fragment = std::string(*plain->fragment);
  return url;
}

// "file" is special but has no port, so it gets an empty result just like the schemes not known
// here.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

}  // namespace base::url
