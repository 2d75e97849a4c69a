#include <algorithm>
#include <cctype>

#include "base/percent.h"
#include "base/unicode.h"
#include "base/url_mask.h"
#include "subscription/formats.h"
#include "subscription/formats_internal.h"

namespace subscription::formats {

namespace {

using namespace detail;

// --- Redaction ---

constexpr std::string_view REDACTED = "***";

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

bool ends_link(char c) {
  return base::unicode::is_ascii_white_space(c) || c == '\v' || c == '\'' || c == '"' || c == '<' ||
         c == '>' || c == '`';
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Query keys whose values only name a transport or a protocol option and are
// shown; every other value (paths, host names, keys, passwords) is masked.
bool is_shown_key(std::string_view raw_name) {
  const std::string name =
      lower(base::percent::decode_bytes(raw_name, base::percent::Plus::AsSpace));
  for (std::string_view shown : {"type", "security", "encryption", "flow", "fp", "alpn",
                                 "headertype", "mode", "allowinsecure", "insecure"}) {
    if (name == shown) return true;
  }
  return false;
}

// The query with every value but those of the shown keys replaced; a piece
// without "=" is kept only when it is such a key.
std::string redact_query_values(std::string_view query) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    std::size_t end = query.find('&', start);
    std::string_view piece = query.substr(start, end == std::string_view::npos ? end : end - start);
    std::size_t eq = piece.find('=');
    if (is_shown_key(piece.substr(0, eq)) || piece.empty()) {
      out.append(piece);
    } else if (eq != std::string_view::npos) {
      out.append(piece.substr(0, eq + 1)).append(REDACTED);
    } else {
      out.append(REDACTED);
    }
    if (end == std::string_view::npos) break;
    out.push_back('&');
    start = end + 1;
  }
  return out;
}

bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '%';
}

// Whether `rest` starts with "host:port" (a bracketed IPv6 host too) that ends
// the text or is followed by "/", "?" or "#": what follows the "@" that ends
// the user information of a share link.
bool starts_with_host_port(std::string_view rest) {
  std::size_t i = 0;
  if (!rest.empty() && rest[0] == '[') {
    // An IPv6 literal, a zone perhaps after "%": no "@", "/", "?" or "#"
    // inside, so a bracket in a password is no host.
    i = 1;
    while (i < rest.size() && (is_host_char(rest[i]) || rest[i] == ':')) ++i;
    if (i == 1 || i >= rest.size() || rest[i] != ']') return false;
    ++i;
  } else {
    while (i < rest.size() && is_host_char(rest[i])) ++i;
    if (i == 0) return false;
  }
  if (i >= rest.size() || rest[i] != ':') return false;
  const std::size_t digits = ++i;
  while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i;
  if (i == digits) return false;
  return i == rest.size() || rest[i] == '/' || rest[i] == '?' || rest[i] == '#';
}

// The "@" that ends the user information of `body`: the last one that a
// host and port follow, else the last one at all. Passwords may hold "@",
// "#", "/" and "?" unescaped; a display name may hold "@" too. Taking too much
// is the safe side: nothing of a password may show.
std::size_t user_information_end(std::string_view body) {
  for (std::size_t at = body.rfind('@'); at != std::string_view::npos;
       at = at == 0 ? std::string_view::npos : body.rfind('@', at - 1)) {
    if (starts_with_host_port(body.substr(at + 1))) return at;
  }
  return body.rfind('@');
}

// Whether a share link's authority is the whole server in Base64 (the form
// "auto:<uuid>@<host>:<port>" encoded) rather than a host and port: only
// Base64 characters, no "." or ":", and longer than a host name without dots
// usually is.
bool looks_like_base64_authority(std::string_view authority) {
  constexpr std::size_t MIN_LENGTH = 16;
  if (authority.size() < MIN_LENGTH) return false;
  return std::all_of(authority.begin(), authority.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=' || c == '-' || c == '_';
  });
}

// One link: `scheme` lower case, `body` everything after "://". The user
// information goes whole (see user_information_end); a share link without
// one whose authority holds no ":" carries the whole server in Base64 there,
// which goes too; so do all query values but a few harmless ones. The display
// name after "#" stays. Over-redacting a malformed link is the safe side.
std::string redact_one(std::string_view scheme, std::string_view body) {
  const std::size_t at = user_information_end(body);
  if (scheme == "vmess" || (scheme == "ss" && at == std::string_view::npos)) {
    std::string out(REDACTED);
    if (std::size_t hash = body.find('#'); hash != std::string_view::npos) {
      out.append(body.substr(hash));
    }
    return out;
  }
  std::string out;
  std::string_view tail = body;
  if (at != std::string_view::npos) {
    // An empty user information stays empty: there is nothing to hide, and
    // "Missing UUID" next to "***" would read as a contradiction.
    if (at > 0) out.append(REDACTED);
    tail = body.substr(at);
  } else if (scheme == "vless" || scheme == "trojan" || scheme == "tuic" || scheme == "hysteria2" ||
             scheme == "hy2") {
    const std::size_t authority_end = std::min(body.find('?'), body.find('#'));
    const std::string_view authority = body.substr(0, authority_end);
    if (looks_like_base64_authority(authority)) {
      out.append(REDACTED);
      tail = body.substr(authority.size());
    }
  }
  std::size_t tail_hash = tail.find('#');
  std::size_t question = tail.substr(0, tail_hash).find('?');
  if (question == std::string_view::npos) {
    out.append(tail);
    return out;
  }
  out.append(tail.substr(0, question + 1));
  std::size_t query_end = tail_hash == std::string_view::npos ? tail.size() : tail_hash;
  out.append(redact_query_values(tail.substr(question + 1, query_end - question - 1)));
  out.append(tail.substr(query_end));
  return out;
}

}  // namespace

// --- Redaction --------------------------------------------------------------

std::string redact_link(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  std::size_t search = 0;
  while (true) {
    std::size_t sep = text.find("://", search);
    if (sep == std::string_view::npos) break;
    std::size_t scheme_start = sep;
    while (scheme_start > copied && is_scheme_char(text[scheme_start - 1])) --scheme_start;
    std::size_t body_start = sep + 3;
    std::size_t end = body_start;
    while (end < text.size() && !ends_link(text[end])) ++end;
    if (scheme_start == sep) {
      search = body_start;
      continue;
    }
    out.append(text.substr(copied, body_start - copied));
    out.append(redact_one(lower(text.substr(scheme_start, sep - scheme_start)),
                          text.substr(body_start, end - body_start)));
    copied = end;
    search = end;
  }
  out.append(text.substr(copied));
  return out;
}

std::string redact_whole_link(std::string_view link) {
  std::size_t colon = link.find(':');
  if (colon == std::string_view::npos || colon == 0 ||
      !std::all_of(link.begin(), link.begin() + static_cast<std::ptrdiff_t>(colon),
                   is_scheme_char)) {
    return std::string(REDACTED);
  }
  std::size_t body_start = link.substr(colon).starts_with("://") ? colon + 3 : colon + 1;
  std::string out(link.substr(0, body_start));
  out.append(redact_one(lower(link.substr(0, colon)), link.substr(body_start)));
  return out;
}

std::string redact_url_query(std::string_view url) { return base::url_mask::mask_url(url); }

std::string redact_subscription_name(std::string_view name, std::string_view url) {
  const std::string_view trimmed = base::unicode::trim_white_space(name);
  const std::size_t colon = trimmed.find("://");
  const bool has_scheme =
      colon != std::string_view::npos && colon > 0 &&
      std::isalpha(static_cast<unsigned char>(trimmed[0])) &&
      std::all_of(trimmed.begin(), trimmed.begin() + static_cast<std::ptrdiff_t>(colon),
                  is_scheme_char);
  const bool is_address = trimmed == base::unicode::trim_white_space(url) || has_scheme;
  return is_address ? base::url_mask::mask_url(trimmed) : std::string(name);
}

}  // namespace subscription::formats
