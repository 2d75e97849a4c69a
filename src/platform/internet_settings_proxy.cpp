/*
 * Turns the WinINet proxy settings into what curl takes: a proxy address and a list of hosts to
 * reach without it. read_internet_proxy_settings decodes the registry-typed values into text and a
 * flag, and choose_internet_settings_proxy then picks the server entry for one URL and has
 * curl_no_proxy translate the bypass list for that URL's host. Bypass wildcards that curl cannot
 * express are matched here, so a choice holds only for the host it was made for. Nothing is kept
 * between calls, and values that are missing, unreadable or of the wrong type count as absent
 * instead of raising an error.
 */
#include "platform/internet_settings_proxy.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/result.h"
#include "base/utf8.h"
#include "platform/internet_settings.h"

namespace platform {
namespace {

constexpr std::string_view PROXY_ENABLE = "ProxyEnable";
constexpr std::string_view PROXY_SERVER = "ProxyServer";
constexpr std::string_view PROXY_OVERRIDE = "ProxyOverride";

// What WinINet exempts by itself unless the bypass list says "<-loopback>":
// localhost names, loopback and link-local addresses. In curl's syntax
// "localhost" also covers its subdomains.
constexpr std::string_view IMPLICIT_BYPASS = "localhost,127.0.0.0/8,::1,169.254.0.0/16,fe80::/10";

// Folds ASCII letters only, whatever the locale; bytes of a multi-byte UTF-8 character pass
// through unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

bool is_separator(char c) {
  return c == ';' || c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The pieces of `text` between separators, without empty ones.
std::vector<std::string_view> split_list(std::string_view text) {
  // The pieces are views into `text`, which must outlive them. The loop runs one step past the
  // last character so that the end closes the final piece as a separator would.
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || is_separator(text[i])) {
      if (i > start) pieces.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return pieces;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The scheme (lower case) and the host (lower case, "[...]" kept for IPv6,
// without a trailing dot) of an absolute URL; empty when it has none.
struct UrlParts {
  std::string scheme;
  std::string host;
};

UrlParts url_parts(std::string_view url) {
  const std::size_t separator = url.find("://");
  if (separator == std::string_view::npos) return {};
  UrlParts parts{lowered(url.substr(0, separator)), {}};
  std::string_view authority = url.substr(separator + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // User information goes before the port is looked for, since it may hold a ':' of its own.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (!authority.empty() && authority.front() == '[') {
    // With no closing bracket, find gives npos and npos + 1 wraps to 0, so the host comes out
    // empty.
    parts.host = lowered(authority.substr(0, authority.find(']') + 1));
  } else {
    parts.host = lowered(authority.substr(0, authority.find(':')));
  }
  if (!parts.host.empty() && parts.host.back() == '.') parts.host.pop_back();
  return parts;
}

// The four numbers of a dotted IPv4 address whose parts are decimal or "*";
// a "*" part is -1. Nothing when `text` has another form.
std::optional<std::vector<int>> ipv4_pattern_parts(std::string_view text) {
  std::vector<int> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    // Only a '.' or the end of the text closes a part, so an empty text yields one empty part and
    // is refused below.
    if (i < text.size() && text[i] != '.') continue;
    const std::string_view part = text.substr(start, i - start);
    start = i + 1;
    if (part == "*") {
      parts.push_back(-1);
      continue;
    }
    // Three digits at most also keep `value` far from overflowing.
    if (part.empty() || part.size() > 3) return std::nullopt;
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return std::nullopt;
    parts.push_back(value);
  }
  if (parts.empty() || parts.size() > 4) return std::nullopt;
  return parts;
}

// curl's form of an IPv4 entry: the address, or a CIDR block when only
// trailing parts are "*" ("10.1.*" is 10.1.0.0/16). Nothing for other forms.
std::optional<std::string> ipv4_token(std::string_view entry) {
  std::optional<std::vector<int>> parts = ipv4_pattern_parts(entry);
  if (!parts) return std::nullopt;
  std::size_t fixed = 0;
  while (fixed < parts->size() && (*parts)[fixed] >= 0) ++fixed;
  for (std::size_t i = fixed; i < parts->size(); ++i) {
    if ((*parts)[i] >= 0) return std::nullopt;  // a wildcard in the middle
  }
  if (fixed == 0) return std::nullopt;  // "*.*": left to the matcher
  if (parts->size() < 4 && fixed == parts->size()) return std::nullopt;  // "10.1"
  std::string token;
  for (std::size_t i = 0; i < 4; ++i) {
    if (i > 0) token += '.';
    token += std::to_string(i < fixed ? (*parts)[i] : 0);
  }
  // Each fixed part stands for 8 bits of prefix; a full address has four and gets no suffix.
  if (fixed < 4) token.append("/").append(std::to_string(fixed * 8));
  return token;
}

// WinINet's wildcard match: "*" stands for any run of characters; case has
// already been folded.
bool wildcard_match(std::string_view pattern, std::string_view text) {
  // Greedy match with one point of return: `star` is the last "*" seen and `resume` the place in
  // the text where its run currently ends. On a mismatch the run grows by one character and the
  // rest of the pattern is tried again. For "*.corp" against "a.b.corp", the first '.' matches but
  // 'b' is not 'c', so the run grows until it covers "a.b". Earlier stars need no retry, and the
  // whole text must be covered.
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t star = std::string_view::npos;
  std::size_t resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string_view strip_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

// "host:port" with WinINet's default port added when the entry has none.
std::string with_port(std::string_view address, std::string_view default_port) {
  // `address` must not be empty; both callers check that first. In a bracketed IPv6 address the
  // inner colons are no port, so only "]:" counts: "[::1]" becomes "[::1]:80" with default port
  // 80.
  const bool has_port = address.front() == '[' ? address.find("]:") != std::string_view::npos
                                               : address.find(':') != std::string_view::npos;
  std::string text(address);
  if (!has_port) text.append(":").append(default_port);
  return text;
}

// curl's address of an HTTP proxy entry ("host:port", "http://host:port").
std::string http_proxy(std::string_view entry) {
  if (const std::size_t scheme_end = entry.find("://"); scheme_end != std::string_view::npos) {
    // An empty result means the entry names a kind of proxy that is not supported here;
    // choose_internet_settings_proxy turns it into a direct connection.
    if (lowered(entry.substr(0, scheme_end)) != "http") return {};
    entry.remove_prefix(scheme_end + 3);
  }
  while (!entry.empty() && entry.back() == '/') entry.remove_suffix(1);
  if (entry.empty()) return {};
  return "http://" + with_port(entry, "80");
}

// curl's address of a "socks=" entry: WinINet speaks SOCKS version 4 only.
std::string socks_proxy(std::string_view entry) {
  if (const std::size_t scheme_end = entry.find("://"); scheme_end != std::string_view::npos) {
    const std::string scheme = lowered(entry.substr(0, scheme_end));
    if (scheme != "socks" && scheme != "socks4") return {};
    entry.remove_prefix(scheme_end + 3);
  }
  if (entry.empty()) return {};
  return "socks4://" + with_port(entry, "1080");
}

// A REG_SZ or REG_EXPAND_SZ value as UTF-8, without its terminating NULs.
std::string text_value(const std::optional<SettingValue>& value) {
  if (!value || (value->type != SettingType::Sz && value->type != SettingType::ExpandSz)) {
    return {};
  }
  const std::vector<std::uint8_t>& bytes = value->data;
  std::string text;
  const auto put = [&text](std::uint32_t code) {
    base::utf8::append(text, static_cast<char32_t>(code));
  };

  // Takes two bytes at a time, low byte first; an odd byte at the end is ignored.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    std::uint32_t unit = bytes[i] | (static_cast<std::uint32_t>(bytes[i + 1]) << 8);
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < bytes.size()) {
      const std::uint32_t low = bytes[i + 2] | (static_cast<std::uint32_t>(bytes[i + 3]) << 8);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The
        // extra step of 2 skips the low half, which would otherwise be decoded again.
        put(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    // A surrogate without its partner is no character, so U+FFFD takes its place.
    if (unit >= 0xD800 && unit <= 0xDFFF) unit = 0xFFFD;
    put(unit);
  }
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

bool switched_on(const std::optional<SettingValue>& value) {
  if (!value || value->data.size() != 4) return false;
  if (value->type != SettingType::Dword && value->type != SettingType::DwordBigEndian) {
    return false;
  }
  // Any non-zero byte means on, so the byte order of the two number types makes no difference.
  for (std::uint8_t byte : value->data) {
    if (byte != 0) return true;
  }
  return false;
}

// A failed read counts as a missing value, so one unreadable value does not keep the others from
// being used.
std::optional<SettingValue> read_or_absent(InternetSettingsKey& key, std::string_view name) {
  Result<std::optional<SettingValue>> value = key.read(name);
  return value ? std::move(*value) : std::nullopt;
}

}  // namespace

ProxyChoice choose_internet_settings_proxy(const InternetProxySettings& settings,
                                           std::string_view url) {
  if (!settings.enabled) return {};
  const UrlParts parts = url_parts(url);
  std::optional<std::string_view> for_scheme;
  std::optional<std::string_view> for_all;
  std::optional<std::string_view> socks;
  bool any = false;
  // Spaces separate entries as semicolons do, but not those around a '='.
  std::string server;
  // Removes blanks around '=' before the list is split at blanks: "http = a:80 https=b:81" becomes
  // "http=a:80 https=b:81", still two entries. The entries picked below are views into `server`,
  // so it must stay unchanged from here on.
  for (std::size_t i = 0; i < settings.server.size(); ++i) {
    const char c = settings.server[i];
    if (c == ' ' || c == '\t') {
      const std::size_t next = settings.server.find_first_not_of(" \t", i);
      const bool before_equals = next != std::string::npos && settings.server[next] == '=';
      const bool after_equals = !server.empty() && server.back() == '=';
      if (before_equals || after_equals) continue;
    }
    server += c;
  }
  for (std::string_view entry : split_list(server)) {
    const std::size_t equals = entry.find('=');
    if (equals == std::string_view::npos) {
      // `any` records that some proxy is configured, even if none of the entries suits this URL.
      // "http=" with no address does not count.
      any = true;
      if (!for_all) for_all = entry;
      continue;
    }
    const std::string scheme = lowered(trim(entry.substr(0, equals)));
    const std::string_view address = trim(entry.substr(equals + 1));
    if (address.empty()) continue;
    any = true;
    if (scheme == parts.scheme && !for_scheme) for_scheme = address;
    if (scheme == "socks" && !socks) socks = address;
  }
  // Switched on but naming no proxy at all: the default choice, as when switched off.
  if (!any) return {};
  std::string proxy;
  // The entry for the URL's own scheme wins, then one without a scheme, then SOCKS; within each
  // kind the first listed counts. An entry that cannot be used does not fall through to the next
  // kind.
  if (for_scheme) {
    proxy = http_proxy(*for_scheme);
  } else if (for_all) {
    proxy = http_proxy(*for_all);
  } else if (socks) {
    proxy = socks_proxy(*socks);
  }
  // A proxy is configured, but none usable for this URL, as with only "ftp=p:21" and an https URL:
  // connect directly, with "*" exempting every host.
  if (proxy.empty()) return {ProxyChoice::Kind::Direct, "", "*"};
  return {ProxyChoice::Kind::Proxy, std::move(proxy), curl_no_proxy(settings.bypass, parts.host)};
}

std::string curl_no_proxy(std::string_view bypass, std::string_view host) {
  std::string name = lowered(host);
  if (!name.empty() && name.back() == '.') name.pop_back();
  const std::string bare = std::string(strip_brackets(name));
  const bool is_v6 = bare.find(':') != std::string::npos;

  std::vector<std::string> tokens;
  bool loopback = true;
  bool host_listed = false;
  // Adds the host at most once, however many entries match it.
  const auto list_host = [&] {
    if (!host_listed && !bare.empty()) tokens.push_back(bare);
    host_listed = true;
  };
  for (std::string_view raw : split_list(bypass)) {
    std::string entry = lowered(raw);
    if (entry == "<-loopback>") {
      loopback = false;
      continue;
    }
    if (entry == "<local>") {
      // "<local>" means names without a dot, such as "intranet". An IPv6 address has no dot
      // either, hence the extra test.
      if (!is_v6 && bare.find('.') == std::string::npos) list_host();
      continue;
    }
    if (const std::size_t scheme_end = entry.find("://"); scheme_end != std::string::npos) {
      entry.erase(0, scheme_end + 3);
    }
    if (entry == "*") {
      tokens.push_back("*");
      continue;
    }
    const std::size_t colons = std::count(entry.begin(), entry.end(), ':');
    if (!entry.empty() && (entry.front() == '[' || colons > 1)) {
      // An IPv6 address, bracketed or not, possibly with a port after "]:".
      if (entry.front() == '[') entry = entry.substr(1, entry.find(']') - 1);
      if (entry.find('*') == std::string::npos) {
        tokens.push_back(entry);
      } else if (is_v6 && wildcard_match(entry, bare)) {
        list_host();
      }
      continue;
    }
    if (colons == 1) entry.erase(entry.find(':'));  // "host:port": the host decides
    if (entry.empty()) continue;
    if (std::optional<std::string> token = ipv4_token(entry)) {
      tokens.push_back(std::move(*token));
      continue;
    }
    if (!is_v6 && wildcard_match(entry, bare)) list_host();
  }
  // Added after the loop because "<-loopback>" may stand anywhere in the list.
  if (loopback) tokens.emplace_back(IMPLICIT_BYPASS);
  std::string list;
  for (const std::string& token : tokens) {
    if (!list.empty()) list += ',';
    list += token;
  }
  return list;
}

InternetProxySettings read_internet_proxy_settings(InternetSettingsStore& store) {
  Result<std::unique_ptr<InternetSettingsKey>> key = store.open(KeyAccess::Read);
  // A key that cannot be opened gives default settings, so the caller sees no error.
  if (!key) return {};
  InternetProxySettings settings;
  settings.enabled = switched_on(read_or_absent(**key, PROXY_ENABLE));
  settings.server = text_value(read_or_absent(**key, PROXY_SERVER));
  settings.bypass = text_value(read_or_absent(**key, PROXY_OVERRIDE));
  return settings;
}

}  // namespace platform
