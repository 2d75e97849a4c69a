#pragma once

// Share links and subscription documents in, ParsedServer records out.
//
// One link per function: ss and vmess (Base64 payloads), vless, trojan, tuic and
// hysteria2/hy2 (URL form). One document per function: link lists, Base64 link
// lists, SIP008 and sing-box outbound lists. Every function here is a pure
// function of its text: no input/output, no shared state, no logging; every
// failure comes back as a message string. A link error quotes the link
// without its credentials (redact_whole_link): the text reaches the page, the
// activity log and diagnostics reports. Anything that is logged goes through
// redact_link or redact_url_query first.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/form_urlencoded.h"
#include "base/result.h"

namespace subscription::formats {

// A server as a link or document describes it: the connection fields of
// server::Server under the same names, without the store's bookkeeping (id,
// subscription, latencies, status, time added, favourite). An optional text that
// the source gives as an empty value is present and empty.
struct ParsedServer {
  std::string name;
  std::string address;  // host name or IP literal (URL-form links keep IPv6 brackets)
  std::uint16_t port = 0;
  std::string protocol;  // "ss", "vmess", "vless", "trojan", "tuic" or "hysteria2"
  std::optional<std::string> uuid;
  std::optional<bool> tls;
  std::optional<std::string> transport_type;
  std::optional<std::string> sni;
  std::optional<std::string> fingerprint;
  std::optional<std::string> flow;
  std::optional<std::string> ws_path;
  std::optional<std::string> ws_host;
  std::optional<std::string> grpc_service_name;
  std::optional<std::string> reality_public_key;
  std::optional<std::string> reality_short_id;
  std::optional<std::string> password;
  std::optional<std::string> method;
  std::optional<std::uint32_t> alter_id;
  std::optional<std::string> vmess_security;
  std::optional<std::string> obfs_type;
  std::optional<std::string> obfs_password;
  std::optional<std::string> congestion_control;
  std::optional<std::string> alpn;  // TUIC: comma-separated, as in a link

  friend bool operator==(const ParsedServer&, const ParsedServer&) = default;
};

// --- Shared helpers ---------------------------------------------------------

// Percent escapes decoded, "+" read as a space, ill-formed UTF-8 replaced by
// U+FFFD. A "%" without two hex digits stays. Never fails.
std::string percent_decode(std::string_view text);

// "host:port" (split at the last ":") or "[IPv6]:port" (brackets dropped, the
// inside not checked). The port is decimal 0-65535 with an optional "+".
Result<std::pair<std::string, std::uint16_t>> parse_host_port(std::string_view text);

// The value of the first pair named exactly `key`, or nothing.
std::optional<std::string> query_param(const base::form_urlencoded::Pairs& pairs,
                                       std::string_view key);

// --- Links (the caller trims) -----------------------------------------------

Result<ParsedServer> parse_ss_url(std::string_view link);
Result<ParsedServer> parse_vmess_url(std::string_view link);

// vless, trojan and tuic expect their caller to have dispatched on the prefix;
// hysteria2 checks for "hysteria2://" or "hy2://" itself.
Result<ParsedServer> parse_vless_url(std::string_view link);
Result<ParsedServer> parse_trojan_url(std::string_view link);
Result<ParsedServer> parse_tuic_url(std::string_view link);
Result<ParsedServer> parse_hysteria2_url(std::string_view link);

// A URL-form link as the URL parser takes it: a zoned IPv6 host
// ("[fe80::1%25eth0]") without its zone, which the parser refuses. The readers
// above parse the link so and put the zone, as the link writes it, back on
// the address ("[fe80::1%25eth0]"), as parse_ss_url keeps it. Any other link
// comes back as it is.
std::string without_host_zone(std::string_view link);

// --- Documents --------------------------------------------------------------

// A rule that refuses a server for its address: the refusal, or nothing for
// an address it takes. The store's rule lives above these readers, so its
// callers hand it down.
using AddressRule = std::optional<Error> (*)(std::string_view address);

// The servers a reader left out by its AddressRule: how many, and the first
// of them in document order.
struct RefusedServers {
  std::size_t count = 0;
  std::string first_name;    // as the document names it
  std::string first_reason;  // the rule's message

  friend bool operator==(const RefusedServers&, const RefusedServers&) = default;
};

// Which of a document's servers a reader keeps, given to each document reader
// below: at most `keep`, none whose address `refuse` (when set) refuses. A
// refused server takes no place, wherever it stands, and is counted in
// `refused`; a usable one past the first `keep` is counted in `dropped`.
// Without a KeptServers a reader keeps every server.
struct KeptServers {
  std::size_t keep = static_cast<std::size_t>(-1);
  AddressRule refuse = nullptr;
  std::size_t dropped = 0;
  RefusedServers refused;
};

// One link per line (LF or CRLF); blank lines, "#" comments and lines of other
// schemes are skipped; the first link that fails fails the whole document.
// `unread`, when given, receives the number of skipped lines that were neither
// blank nor comments. Links that `kept` leaves out are still read (a bad one
// fails the document).
Result<std::vector<ParsedServer>> parse_url_list(std::string_view text,
                                                 std::size_t* unread = nullptr,
                                                 KeptServers* kept = nullptr);

// A link list in standard Base64 (ASCII white space anywhere ignored, "="
// padding optional), decoded and read by parse_url_list.
Result<std::vector<ParsedServer>> parse_base64_list(std::string_view text,
                                                    std::size_t* unread = nullptr,
                                                    KeptServers* kept = nullptr);

// The bytes of a Base64 document: ASCII white space removed, then standard
// Base64 with canonical "=" padding or with none; the padded attempt's error.
Result<std::string> decode_base64_document(std::string_view text);

// Decoded Base64 lists of this many bytes or more are refused.
inline constexpr std::size_t MAX_BASE64_DECODED_BYTES = 14'000'000;

// {"servers": [...]}: Shadowsocks servers; entries without server or port skipped.
Result<std::vector<ParsedServer>> parse_sip008(std::string_view text, KeptServers* kept = nullptr);

// {"outbounds": [...]}: one server per proxy outbound of a known type. Of
// two "outbounds" members the later counts, and so do its counts in `kept`.
Result<std::vector<ParsedServer>> parse_singbox_json(std::string_view text,
                                                     KeptServers* kept = nullptr);

// A JSON document read by the fast reader, with the answer detection and the
// document's parser give it: SIP008 when its top-level object has "servers"
// and no "outbounds", else a sing-box list (parse_sip008 or
// parse_singbox_json's servers, or their "Missing ..." error). Nothing when
// the fast reader refuses the text, in which case the parsers' own reading
// names the fault. `text` is the document without white space around it.
// Only the servers `kept` keeps are built; it is left as it was when the fast
// reader refuses the text.
struct FastJsonDocument {
  bool sip008 = false;
  Result<std::vector<ParsedServer>> servers;
};
std::optional<FastJsonDocument> read_json_document_fast(std::string_view text,
                                                        KeptServers* kept = nullptr);

// --- Redaction for log lines ------------------------------------------------

// `text` with every link in it (a link runs to the next white space or quote)
// stripped of its credentials: the user information up to the last "@" that a
// host and port follow becomes "***" (passwords may hold "@", "#", "/" and
// "?"), so does the whole payload of a vmess link and of a legacy ss link, the
// Base64 authority of a share link without user information, and every query
// value except those of type, security, encryption, flow, fp, alpn,
// headerType, mode, allowInsecure and insecure. Display names after "#" stay.
std::string redact_link(std::string_view text);

// One link given whole, as a message quotes it: masked like redact_link, with
// white space and quotes inside it taken as part of the link. Text without a
// scheme becomes "***".
std::string redact_whole_link(std::string_view link);

// A URL with its user information, its query and its path segments that look
// like tokens replaced by "***" ("https://***@host/sub/***?***#frag"):
// subscription URLs carry tokens there. base::url_mask::mask_url.
std::string redact_url_query(std::string_view url);

// A subscription's name as messages quote it. A subscription added without a
// name is named by its address, token and all: such a name, and any name
// written as an address ("scheme://..."), is masked as redact_url_query masks
// an address (trimmed of white space); any other name stays as it is.
std::string redact_subscription_name(std::string_view name, std::string_view url);

// `text` without a leading UTF-8 byte-order mark.
std::string_view strip_bom(std::string_view text);

}  // namespace subscription::formats
