#include "subscription/formats.h"

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/form_urlencoded.h"
#include "base/json.h"
#include "testing/expect_error.h"

namespace subscription::formats {

// Readable failures: every present field, one per line.
void PrintTo(const ParsedServer& s, std::ostream* os) {
  auto opt = [&](const char* key, const auto& value) {
    if (value) *os << "\n  " << key << "=" << *value;
  };
  *os << "\n  name=" << s.name << "\n  address=" << s.address << "\n  port=" << s.port
      << "\n  protocol=" << s.protocol;
  opt("uuid", s.uuid);
  if (s.tls) *os << "\n  tls=" << (*s.tls ? "true" : "false");
  opt("transport_type", s.transport_type);
  opt("sni", s.sni);
  opt("fingerprint", s.fingerprint);
  opt("flow", s.flow);
  opt("ws_path", s.ws_path);
  opt("ws_host", s.ws_host);
  opt("grpc_service_name", s.grpc_service_name);
  opt("reality_public_key", s.reality_public_key);
  opt("reality_short_id", s.reality_short_id);
  opt("password", s.password);
  opt("method", s.method);
  opt("alter_id", s.alter_id);
  opt("vmess_security", s.vmess_security);
  opt("obfs_type", s.obfs_type);
  opt("obfs_password", s.obfs_password);
  opt("congestion_control", s.congestion_control);
  opt("alpn", s.alpn);
}

}  // namespace subscription::formats

namespace {

using subscription::formats::ParsedServer;
namespace formats = subscription::formats;
using Parser = Result<ParsedServer> (*)(std::string_view);

std::string b64(std::string_view text) { return base::base64::encode(text); }
std::string b64_unpadded(std::string_view text) {
  return base::base64::encode(text, base::base64::Padding::None);
}
std::string b64_url_safe(std::string_view text) {
  return base::base64::encode(text, base::base64::Padding::None, base::base64::Alphabet::UrlSafe);
}

struct LinkRow {
  const char* name;
  Parser parse;
  std::string link;
  ParsedServer expected;
};

void check_links(const std::vector<LinkRow>& rows) {
  for (const LinkRow& row : rows) {
    SCOPED_TRACE(row.name);
    auto result = row.parse(row.link);
    ASSERT_TRUE(result) << row.link << " -> " << result.error().message;
    EXPECT_EQ(*result, row.expected) << row.link;
  }
}

TEST(SsLinkTest, ParsesSip002AndLegacyForms) {
  check_links({
      {"SIP002 padded, name decoded",
       formats::parse_ss_url,
       "ss://" + b64("aes-256-gcm:secret") + "@example.com:8388#My%20Server",
       {.name = "My Server",
        .address = "example.com",
        .port = 8388,
        .protocol = "ss",
        .password = "secret",
        .method = "aes-256-gcm"}},
      {"SIP002 unpadded, no name: named after host",
       formats::parse_ss_url,
       "ss://" + b64_unpadded("chacha20-ietf-poly1305:pw") + "@1.2.3.4:443",
       {.name = "1.2.3.4",
        .address = "1.2.3.4",
        .port = 443,
        .protocol = "ss",
        .password = "pw",
        .method = "chacha20-ietf-poly1305"}},
      {"SIP002 URL-safe user information",
       formats::parse_ss_url,
       "ss://" + b64_url_safe("aes-128-gcm:>>>?") + "@host:8388#u",
       {.name = "u",
        .address = "host",
        .port = 8388,
        .protocol = "ss",
        .password = ">>>?",
        .method = "aes-128-gcm"}},
      {"SIP002 slash before query, empty plugin",
       formats::parse_ss_url,
       "ss://" + b64("aes-256-gcm:p") + "@host:8388/?plugin=#n",
       {.name = "n",
        .address = "host",
        .port = 8388,
        .protocol = "ss",
        .password = "p",
        .method = "aes-256-gcm"}},
      {"SIP002 trailing slash without query",
       formats::parse_ss_url,
       "ss://" + b64("aes-256-gcm:p") + "@host:8388/",
       {.name = "host",
        .address = "host",
        .port = 8388,
        .protocol = "ss",
        .password = "p",
        .method = "aes-256-gcm"}},
      {"bracketed IPv6 loses its brackets, empty fragment gives empty name",
       formats::parse_ss_url,
       "ss://" + b64("m:p") + "@[2001:db8::1]:443#",
       {.name = "",
        .address = "2001:db8::1",
        .port = 443,
        .protocol = "ss",
        .password = "p",
        .method = "m"}},
      {"port 0 is accepted, empty method and password",
       formats::parse_ss_url,
       "ss://" + b64(":") + "@h:0",
       {.name = "h", .address = "h", .port = 0, .protocol = "ss", .password = "", .method = ""}},
      {"legacy, password keeps later colons",
       formats::parse_ss_url,
       "ss://" + b64("aes-256-gcm:pa:ss@10.0.0.1:8388") + "#Old",
       {.name = "Old",
        .address = "10.0.0.1",
        .port = 8388,
        .protocol = "ss",
        .password = "pa:ss",
        .method = "aes-256-gcm"}},
      {"legacy unpadded with plus port",
       formats::parse_ss_url,
       "ss://" + b64_unpadded("rc4-md5:x@h:+80"),
       {.name = "h",
        .address = "h",
        .port = 80,
        .protocol = "ss",
        .password = "x",
        .method = "rc4-md5"}},
  });
}

std::string vmess(std::string_view json) { return "vmess://" + b64(json); }

TEST(VmessLinkTest, ReadsTheJsonPayload) {
  check_links({
      {"websocket with TLS",
       formats::parse_vmess_url,
       vmess(R"({"v":"2","ps":"VM","add":"v.example.com","port":443,"id":"id-1","aid":2,)"
             R"("net":"ws","host":"h.example.com","path":"/ws","tls":"tls","sni":"s.example.com",)"
             R"("fp":"chrome","security":"aes-128-gcm"})"),
       {.name = "VM",
        .address = "v.example.com",
        .port = 443,
        .protocol = "vmess",
        .uuid = "id-1",
        .tls = true,
        .transport_type = "ws",
        .sni = "s.example.com",
        .fingerprint = "chrome",
        .ws_path = "/ws",
        .ws_host = "h.example.com",
        .alter_id = 2,
        .vmess_security = "aes-128-gcm"}},
      {"common generator: numbers as strings, cipher under scy",
       formats::parse_vmess_url,
       vmess(R"({"add":"a","port":"8443","id":"u","aid":"64","scy":"chacha20-poly1305","ps":""})"),
       {.name = "a",
        .address = "a",
        .port = 8443,
        .protocol = "vmess",
        .uuid = "u",
        .tls = false,
        .alter_id = 64,
        .vmess_security = "chacha20-poly1305"}},
      {"security wins over scy, empty security stays",
       formats::parse_vmess_url,
       vmess(R"({"add":"a","port":1,"id":"u","security":"","scy":"none"})"),
       {.name = "a",
        .address = "a",
        .port = 1,
        .protocol = "vmess",
        .uuid = "u",
        .tls = false,
        .alter_id = 0,
        .vmess_security = ""}},
      {"grpc: path is the service name, host ignored",
       formats::parse_vmess_url,
       vmess(
           R"({"add":"a","port":1,"id":"u","net":"grpc","path":"svc","host":"h","tls":"reality"})"),
       {.name = "a",
        .address = "a",
        .port = 1,
        .protocol = "vmess",
        .uuid = "u",
        .tls = true,
        .transport_type = "grpc",
        .grpc_service_name = "svc",
        .alter_id = 0,
        .vmess_security = "auto"}},
      {"tcp: no transport, TLS in other case is off, bad aid is 0",
       formats::parse_vmess_url,
       vmess(R"({"add":"a","port":1,"id":"u","net":"tcp","path":"/p","host":"h","tls":"TLS",)"
             R"("aid":-1,"ps":5})"),
       {.name = "a",
        .address = "a",
        .port = 1,
        .protocol = "vmess",
        .uuid = "u",
        .tls = false,
        .alter_id = 0,
        .vmess_security = "auto"}},
      {"alter id beyond 32 bits is not narrowed",
       formats::parse_vmess_url,
       vmess(R"({"add":"a","port":1,"id":"u","aid":4294967296})"),
       {.name = "a",
        .address = "a",
        .port = 1,
        .protocol = "vmess",
        .uuid = "u",
        .tls = false,
        .alter_id = 0,
        .vmess_security = "auto"}},
      {"unpadded payload",
       formats::parse_vmess_url,
       "vmess://" + b64_unpadded(R"({"add":"a","port":65535,"id":"u"})"),
       {.name = "a",
        .address = "a",
        .port = 65535,
        .protocol = "vmess",
        .uuid = "u",
        .tls = false,
        .alter_id = 0,
        .vmess_security = "auto"}},
  });
}

// The payload as the value tree reads it: what parse_vmess_url must give for
// any payload, whatever way it reads the JSON.
Result<ParsedServer> vmess_from_tree(std::string_view payload) {
  auto parsed = base::json::parse(payload);
  if (!parsed) return Error{"VMess JSON parse error: " + parsed.error().message};
  const base::json::Value& doc = *parsed;
  auto text = [&](const char* key) -> std::optional<std::string> {
    if (!doc.is_object() || !doc.contains(key) || !doc[key].is_string()) return std::nullopt;
    return doc[key].get<std::string>();
  };
  auto number = [&](const char* key, std::uint64_t max) -> std::optional<std::uint64_t> {
    if (!doc.is_object() || !doc.contains(key)) return std::nullopt;
    const base::json::Value& at = doc[key];
    if (at.is_number_unsigned() && at.get<std::uint64_t>() <= max) return at.get<std::uint64_t>();
    if (!at.is_string()) return std::nullopt;
    const std::string digits = at.get<std::string>();
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos ||
        digits.size() > 20 || std::stod(digits) > static_cast<double>(max)) {
      return std::nullopt;
    }
    return std::stoull(digits);
  };
  ParsedServer server;
  server.address = text("add").value_or("");
  server.port = static_cast<std::uint16_t>(number("port", 65535).value_or(0));
  const std::string uuid = text("id").value_or("");
  if (server.address.empty() || uuid.empty() || server.port == 0) {
    return Error{"Incomplete VMess config: address/port/uuid missing"};
  }
  server.name = text("ps").value_or("");
  if (server.name.empty()) server.name = server.address;
  server.protocol = "vmess";
  server.uuid = uuid;
  server.alter_id = static_cast<std::uint32_t>(number("aid", 4294967295).value_or(0));
  server.vmess_security = text("security");
  if (!server.vmess_security) server.vmess_security = text("scy");
  if (!server.vmess_security) server.vmess_security = "auto";
  server.tls = text("tls") == "tls" || text("tls") == "reality";
  server.sni = text("sni");
  server.fingerprint = text("fp");
  const std::string net = text("net").value_or("tcp");
  if (net == "ws") {
    server.transport_type = "ws";
    server.ws_host = text("host");
    server.ws_path = text("path");
  } else if (net == "grpc") {
    server.transport_type = "grpc";
    server.grpc_service_name = text("path");
  } else if (!net.empty() && net != "tcp" && net != "raw") {
    server.transport_type = net;
  }
  return server;
}

TEST(VmessLinkTest, PayloadsReadAsTheValueTreeReadsThem) {
  const std::string base = R"("add":"a","port":1,"id":"u")";
  const std::vector<std::string> payloads = {
      "{" + base + "}",
      // A key given twice keeps its later value, also when it is of another kind.
      "{" + base + R"(,"add":"b","ps":"x","ps":5,"net":"ws","net":"grpc","path":"/p"})",
      "{" + base + R"(,"port":2,"port":"3","aid":"7","aid":[1]})",
      "{" + base + R"(,"add":null})",
      "{" + base + R"(,"tls":"reality","tls":"tls","sni":"s","fp":"f","scy":"x"})",
      "{" + base + R"(,"security":null,"scy":"zero"})",
      // Numbers of every kind and size where a port or alter id stands.
      "{" + base + R"(,"port":-0})",
      "{" + base + R"(,"port":-1})",
      "{" + base + R"(,"port":1e2})",
      "{" + base + R"(,"port":65536})",
      "{" + base + R"(,"port":"065535"})",
      "{" + base + R"(,"port":"+1"})",
      "{" + base + R"(,"aid":18446744073709551615})",
      "{" + base + R"(,"aid":18446744073709551616})",
      "{" + base + R"(,"aid":"4294967296"})",
      "{" + base + R"(,"aid":"99999999999999999999999"})",
      // Escapes in keys and values; nested values, which are skipped.
      R"({"\u0061dd":"a","port":1,"id":"\ud83d\ude00","ps":"\"\\\/\b\f\n\r\t"})",
      "{" + base + R"(,"net":"ws","host":{"x":[1,{"y":null}]},"path":[true,false]})",
      // A transport it does not carry is kept by name; "raw" is "tcp".
      "{" + base + R"(,"net":"xhttp","path":"/p","host":"h"})",
      "{" + base + R"(,"net":"raw","path":"/p"})",
      "{" + base + R"(,"net":"","path":"/p"})",
      "{" + base + R"(,"net":5})",
      "{" + base + R"(,"deep":)" + std::string(127, '[') + std::string(127, ']') + "}",
      "{" + base + R"(,"deep":)" + std::string(128, '[') + std::string(128, ']') + "}",
      // Not an object, and faults the reader names with their position.
      R"(["a",1,"u"])",
      "5",
      "",
      " {" + base + "}\n",
      "{" + base + "} x",
      "{" + base + ",}",
      "{" + base + R"(,"ps":"a)",
      "{" + base + R"(,"ps":"\x"})",
      "{" + base + R"(,"ps":"\ud800"})",
      "{" + base + R"(,"port":01})",
      "{" + base + R"(,"port":1.})",
      "{" + base + R"(,"port":1e999})",
      "{" + base + R"(,"ps":tru})",
      "{" + base + "\n,\n\"ps\" 1}",
      "{" + base + R"(,5:1})",
  };
  for (const std::string& payload : payloads) {
    SCOPED_TRACE(payload.substr(0, 120));
    const auto expected = vmess_from_tree(payload);
    const auto actual = formats::parse_vmess_url(vmess(payload));
    ASSERT_EQ(actual.has_value(), expected.has_value())
        << (actual ? expected.error().message : actual.error().message);
    if (expected) {
      EXPECT_EQ(*actual, *expected);
    } else {
      EXPECT_EQ(actual.error().message, expected.error().message);
    }
  }
}

TEST(UrlFormLinkTest, ReadsEachScheme) {
  check_links({
      {"vless reality",
       formats::parse_vless_url,
       "vless://id-1@example.com:443?security=reality&pbk=PK&sid=ab&sni=s&fp=chrome"
       "&flow=xtls-rprx-vision&type=tcp&path=/ignored#My+Server",
       {.name = "My Server",
        .address = "example.com",
        .port = 443,
        .protocol = "vless",
        .uuid = "id-1",
        .tls = true,
        .transport_type = "tcp",
        .sni = "s",
        .fingerprint = "chrome",
        .flow = "xtls-rprx-vision",
        .reality_public_key = "PK",
        .reality_short_id = "ab"}},
      {"vless ws over tls ignores reality keys",
       formats::parse_vless_url,
       "vless://id@h:8443?security=tls&type=ws&path=%2Fws&host=cdn&pbk=PK&sid=1&sni=&sni=x",
       {.name = "h",
        .address = "h",
        .port = 8443,
        .protocol = "vless",
        .uuid = "id",
        .tls = true,
        .transport_type = "ws",
        .sni = "",
        .ws_path = "/ws",
        .ws_host = "cdn"}},
      {"vless IPv6 keeps brackets, no security means tls false",
       formats::parse_vless_url,
       "vless://id@[2001:db8::1]:443#",
       {.name = "[2001:db8::1]",
        .address = "[2001:db8::1]",
        .port = 443,
        .protocol = "vless",
        .uuid = "id",
        .tls = false}},
      {"trojan grpc with an escaped password",
       formats::parse_trojan_url,
       "trojan://p%40ss%3Aw%2Fo%23rd%25@t.example:443?sni=s&type=grpc&serviceName=svc&path=/x"
       "&fp=firefox#T%C3%A4",
       {.name = "T\xC3\xA4",
        .address = "t.example",
        .port = 443,
        .protocol = "trojan",
        .tls = true,
        .transport_type = "grpc",
        .sni = "s",
        .fingerprint = "firefox",
        .grpc_service_name = "svc",
        .password = "p@ss:w/o#rd%"}},
      {"trojan raw is tcp",
       formats::parse_trojan_url,
       "trojan://pass@h:1?type=raw&path=/ignored",
       {.name = "h",
        .address = "h",
        .port = 1,
        .protocol = "trojan",
        .tls = true,
        .transport_type = "tcp",
        .password = "pass"}},
      {"trojan keeps only the user name, unknown transport kept",
       formats::parse_trojan_url,
       "trojan://pass:extra@h:1?type=h2&host=ignored",
       {.name = "h",
        .address = "h",
        .port = 1,
        .protocol = "trojan",
        .tls = true,
        .transport_type = "h2",
        .password = "pass"}},
      {"tuic with password",
       formats::parse_tuic_url,
       "tuic://id-2:p%3Aw@u.example:443?sni=s&congestion_control=bbr&alpn=h3#TU",
       {.name = "TU",
        .address = "u.example",
        .port = 443,
        .protocol = "tuic",
        .uuid = "id-2",
        .tls = true,
        .sni = "s",
        .password = "p:w",
        .congestion_control = "bbr",
        .alpn = "h3"}},
      {"tuic with two application protocols",
       formats::parse_tuic_url,
       "tuic://id@u:443?alpn=h3%2Cspdy%2F3.1",
       {.name = "u",
        .address = "u",
        .port = 443,
        .protocol = "tuic",
        .uuid = "id",
        .tls = true,
        .alpn = "h3,spdy/3.1"}},
      {"tuic without password",
       formats::parse_tuic_url,
       "tuic://id@u:443",
       {.name = "u", .address = "u", .port = 443, .protocol = "tuic", .uuid = "id", .tls = true}},
      {"hysteria2 with obfs",
       formats::parse_hysteria2_url,
       "hysteria2://pw@h.example:443/?sni=s&obfs=salamander&obfs-password=op&insecure=1#H",
       {.name = "H",
        .address = "h.example",
        .port = 443,
        .protocol = "hysteria2",
        .tls = true,
        .sni = "s",
        .password = "pw",
        .obfs_type = "salamander",
        .obfs_password = "op"}},
      {"hy2 rewrites only its own prefix",
       formats::parse_hysteria2_url,
       "hy2://a%2Fhy2%3A%2F%2Fb@h:443#via%20hy2://x",
       {.name = "via hy2://x",
        .address = "h",
        .port = 443,
        .protocol = "hysteria2",
        .tls = true,
        .password = "a/hy2://b"}},
      {"hysteria2 userpass form keeps user and password together",
       formats::parse_hysteria2_url,
       "hysteria2://alice:p%40ss@h:443",
       {.name = "h",
        .address = "h",
        .port = 443,
        .protocol = "hysteria2",
        .tls = true,
        .password = "alice:p@ss"}},
      {"hysteria2 without user name",
       formats::parse_hysteria2_url,
       "hysteria2://h:443",
       {.name = "h", .address = "h", .port = 443, .protocol = "hysteria2", .tls = true}},
  });
}

// A zoned link-local host, which the URL parser takes no zone in: each
// URL-form scheme reads the link without it and keeps it on the address, as
// written, as the ss reader does; the rest of the link reads as without one.
TEST(UrlFormLinkTest, ZonedHostsKeepTheirZone) {
  check_links({
      {"vless, the zone as a URL writes it",
       formats::parse_vless_url,
       "vless://id@[fe80::1%25eth0]:443?security=tls&sni=s#Edge",
       {.name = "Edge",
        .address = "[fe80::1%25eth0]",
        .port = 443,
        .protocol = "vless",
        .uuid = "id",
        .tls = true,
        .sni = "s"}},
      {"vless, named after its host, the address in the parser's form",
       formats::parse_vless_url,
       "vless://id@[FE80:0::1%eth0]:443",
       {.name = "[fe80::1%eth0]",
        .address = "[fe80::1%eth0]",
        .port = 443,
        .protocol = "vless",
        .uuid = "id",
        .tls = false}},
      {"trojan, an @ in the password",
       formats::parse_trojan_url,
       "trojan://p%40ss@[fe80::1%251]:8443/?type=ws&path=%2Fws",
       {.name = "[fe80::1%251]",
        .address = "[fe80::1%251]",
        .port = 8443,
        .protocol = "trojan",
        .tls = true,
        .transport_type = "ws",
        .ws_path = "/ws",
        .password = "p@ss"}},
      {"tuic",
       formats::parse_tuic_url,
       "tuic://id:pw@[fe80::1%25lo]:443#T",
       {.name = "T",
        .address = "[fe80::1%25lo]",
        .port = 443,
        .protocol = "tuic",
        .uuid = "id",
        .tls = true,
        .password = "pw"}},
      {"hy2",
       formats::parse_hysteria2_url,
       "hy2://pw@[fe80::1%25wlan0]:443?obfs=salamander#H",
       {.name = "H",
        .address = "[fe80::1%25wlan0]",
        .port = 443,
        .protocol = "hysteria2",
        .tls = true,
        .password = "pw",
        .obfs_type = "salamander"}},
      {"an empty zone stays for the address rule to refuse",
       formats::parse_vless_url,
       "vless://id@[fe80::1%]:443",
       {.name = "[fe80::1%]",
        .address = "[fe80::1%]",
        .port = 443,
        .protocol = "vless",
        .uuid = "id",
        .tls = false}},
      {"ss",
       formats::parse_ss_url,
       "ss://" + b64("m:p") + "@[fe80::1%25eth0]:8388#S",
       {.name = "S",
        .address = "fe80::1%25eth0",
        .port = 8388,
        .protocol = "ss",
        .password = "p",
        .method = "m"}},
  });
  // What is not an IPv6 literal inside the brackets stays the parser's to refuse.
  auto refused = formats::parse_vless_url("vless://id@[nothing%25eth0]:443");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "Invalid VLESS URL 'vless://***@[nothing%25eth0]:443': invalid IPv6 address");
  EXPECT_EQ(formats::without_host_zone("vless://a%25b@[fe80::1%25eth0]:443/p?q=%25#f%25"),
            "vless://a%25b@[fe80::1]:443/p?q=%25#f%25");
  EXPECT_EQ(formats::without_host_zone("vless://id@h:443#[fe80::1%25eth0]"),
            "vless://id@h:443#[fe80::1%25eth0]");
}

TEST(LinkErrorTest, EveryMessage) {
  struct Row {
    Parser parse;
    std::string link;
    std::string message;
  };
  const std::string bad_utf8 = b64("\xFF:x");
  const std::vector<Row> rows = {
      {formats::parse_ss_url, "vmess://x", "Not an ss:// URL"},
      {formats::parse_ss_url, "ss://a!b@h:1",
       "SS base64 decode error: Invalid symbol 33, offset 1."},
      {formats::parse_ss_url, "ss://" + std::string("aes:pw") + "@h:1",
       "SS base64 decode error: Invalid symbol 58, offset 3."},
      {formats::parse_ss_url, "ss://" + bad_utf8 + "@h:1",
       "SS decoded userinfo is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {formats::parse_ss_url, "ss://" + b64("nocolon") + "@h:1",
       "SS userinfo missing ':' separator"},
      {formats::parse_ss_url, "ss://" + b64("m:p") + "@h:8388/?plugin=obfs-local%3Bobfs%3Dhttp",
       "SS plugins are not supported (plugin: obfs-local)"},
      {formats::parse_ss_url, "ss://a!",
       "SS legacy base64 decode error: Invalid symbol 33, offset 1."},
      {formats::parse_ss_url, "ss://" + b64("\xC3"),
       "SS decoded content is not valid UTF-8: incomplete utf-8 byte sequence from index 0"},
      {formats::parse_ss_url, "ss://", "SS legacy: missing method:password separator"},
      {formats::parse_ss_url, "ss://" + b64("m:p"), "SS legacy: missing password@host separator"},
      {formats::parse_ss_url, "ss://" + b64("m:p") + "@[2001:db8::1",
       "Missing closing ']' in IPv6 address"},
      {formats::parse_ss_url, "ss://" + b64("m:p") + "@[2001:db8::1]",
       "Missing port after IPv6 address"},
      {formats::parse_ss_url, "ss://" + b64("m:p") + "@[::1]x443",
       "Missing port after IPv6 address"},
      {formats::parse_ss_url, "ss://" + b64("m:p") + "@host", "Missing port in host:port"},
      {formats::parse_ss_url, "ss://" + b64("m:p") + "@host:70000", "Invalid port: 70000"},
      {formats::parse_ss_url, "ss://" + b64("m:p") + "@host:-1", "Invalid port: -1"},
      {formats::parse_ss_url, "ss://" + b64("m:p@h:8388//"), "Invalid port: 8388//"},
      {formats::parse_vmess_url, "ss://x", "Not a vmess:// URL"},
      {formats::parse_vmess_url, "vmess://{}",
       "VMess base64 decode error: Invalid symbol 123, offset 0."},
      {formats::parse_vmess_url, "vmess://" + b64("\xFF"),
       "VMess decoded content is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {formats::parse_vmess_url, vmess(R"({"add":"a","port":443,"id":"u"})").substr(0, 12) + "==",
       "VMess base64 decode error: "},
      {formats::parse_vmess_url, vmess("{"), "VMess JSON parse error: "},
      {formats::parse_vmess_url, vmess(std::string(5000, '[')), "VMess JSON parse error: "},
      {formats::parse_vmess_url, vmess(R"({"add":"a","port":70000,"id":"u"})"),
       "Incomplete VMess config: address/port/uuid missing"},
      {formats::parse_vmess_url, vmess(R"({"add":"a","port":"70000","id":"u"})"),
       "Incomplete VMess config: address/port/uuid missing"},
      {formats::parse_vmess_url, vmess(R"({"add":"a","port":443.0,"id":"u"})"),
       "Incomplete VMess config: address/port/uuid missing"},
      {formats::parse_vmess_url, vmess(R"({"add":"a","port":" 443","id":"u"})"),
       "Incomplete VMess config: address/port/uuid missing"},
      {formats::parse_vmess_url, vmess(R"({"add":"","port":443,"id":"u"})"),
       "Incomplete VMess config: address/port/uuid missing"},
      {formats::parse_vmess_url, vmess(R"(["a",443,"u"])"),
       "Incomplete VMess config: address/port/uuid missing"},
      {formats::parse_vless_url, "vless://u@host:70000",
       "Invalid VLESS URL 'vless://***@host:70000': invalid port number"},
      {formats::parse_vless_url, "vless://@host:443",
       "Missing UUID in VLESS URL: vless://@host:443"},
      {formats::parse_vless_url, "vless://u@host", "Missing port in VLESS URL: vless://***@host"},
      {formats::parse_trojan_url, "trojan://host:443",
       "Missing password in Trojan URL: trojan://host:443"},
      {formats::parse_trojan_url, "trojan://p@[::1", "Invalid Trojan URL 'trojan://***@[::1': "},
      {formats::parse_trojan_url, "trojan://p@h", "Missing port in Trojan URL: trojan://***@h"},
      {formats::parse_tuic_url, "tuic://host", "Missing port in TUIC URL: tuic://host"},
      {formats::parse_tuic_url, "tuic:///x", "Missing host in TUIC URL: tuic:///x"},
      {formats::parse_tuic_url, "tuic://h:1", "Missing UUID in TUIC URL: tuic://h:1"},
      {formats::parse_tuic_url, "tuic://u@h:99999",
       "Invalid TUIC URL 'tuic://***@h:99999': invalid port number"},
      {formats::parse_hysteria2_url, "http://h:1", "Not a hysteria2:// or hy2:// URL"},
      {formats::parse_hysteria2_url, "hy2://pw@h",
       "Missing port in Hysteria2 URL: hysteria2://***@h"},
      {formats::parse_hysteria2_url, "hy2:///x", "Missing host in Hysteria2 URL: hysteria2:///x"},
      {formats::parse_hysteria2_url, "hy2://p@h:1x",
       "Invalid Hysteria2 URL 'hysteria2://***@h:1x': invalid port number"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.link);
    testing_support::expect_error_message(row.parse(row.link), row.message);
  }
}

// Link errors reach the page, the activity log and diagnostics reports: they
// quote the link, but never its password, uuid or keys.
TEST(LinkErrorTest, MessagesQuoteTheLinkWithoutItsSecrets) {
  struct Row {
    Parser parse;
    std::string link;
    std::string message;
  };
  const std::vector<Row> rows = {
      {formats::parse_trojan_url, "trojan://S3cr3t@h.example#t",
       "Missing port in Trojan URL: trojan://***@h.example#t"},
      {formats::parse_trojan_url, "trojan://:S3cr3t@h.example:443",
       "Missing password in Trojan URL: trojan://***@h.example:443"},
      {formats::parse_trojan_url, "trojan://S3cr3t@h.example:99999",
       "Invalid Trojan URL 'trojan://***@h.example:99999': invalid port number"},
      {formats::parse_vless_url,
       "vless://S3cr3t-uuid@h.example?security=reality&pbk=S3cr3tKey&sid=5ec7&sni=s#N",
       "Missing port in VLESS URL: "
       "vless://***@h.example?security=reality&pbk=***&sid=***&sni=***#N"},
      {formats::parse_tuic_url, "tuic://S3cr3t-uuid:S3cr3t@h.example",
       "Missing port in TUIC URL: tuic://***@h.example"},
      {formats::parse_hysteria2_url, "hy2://S3cr3t@h.example?obfs=salamander&obfs-password=S3cr3t",
       "Missing port in Hysteria2 URL: "
       "hysteria2://***@h.example?obfs=***&obfs-password=***"},
      // White space or a quote inside the link does not end the masking.
      {formats::parse_trojan_url, "trojan://S3c r3t\"x@h.example",
       "Missing port in Trojan URL: trojan://***@h.example"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.link);
    auto result = row.parse(row.link);
    testing_support::expect_error_message(result, row.message);
    if (!result) {
      EXPECT_EQ(result.error().message.find("S3c"), std::string::npos);
      EXPECT_EQ(result.error().message.find("5ec7"), std::string::npos);
    }
  }
  EXPECT_EQ(formats::redact_whole_link("no scheme here"), "***");
  EXPECT_EQ(formats::redact_whole_link("trojan:S3cr3t@h"), "trojan:***@h");
}

TEST(LinkHelpersTest, PercentDecode) {
  struct Row {
    const char* in;
    const char* out;
  };
  const Row rows[] = {
      {"My%20Server", "My Server"},
      {"My+Server", "My Server"},
      {"%2B", "+"},
      {"%zz", "%zz"},
      {"a%2", "a%2"},
      {"100%", "100%"},
      {"%E4%B8%AD", "\xE4\xB8\xAD"},
      {"%FF", "\xEF\xBF\xBD"},
      {"%41%4a%4A", "AJJ"},
  };
  for (const Row& row : rows) EXPECT_EQ(formats::percent_decode(row.in), row.out) << row.in;
}

TEST(LinkHelpersTest, HostPort) {
  auto ok = formats::parse_host_port("[2001:db8::1]:443");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->first, "2001:db8::1");
  EXPECT_EQ(ok->second, 443);
  auto unbracketed = formats::parse_host_port("::1:8388");
  ASSERT_TRUE(unbracketed);
  EXPECT_EQ(unbracketed->first, "::1");
  auto empty_host = formats::parse_host_port(":65535");
  ASSERT_TRUE(empty_host);
  EXPECT_EQ(empty_host->first, "");
  EXPECT_EQ(empty_host->second, 65535);
  for (const char* bad : {"h:", "h:+", "h:65536", "h:1a", "h: 1", "h:++1"}) {
    auto result = formats::parse_host_port(bad);
    ASSERT_FALSE(result) << bad;
    EXPECT_EQ(result.error().message,
              "Invalid port: " + std::string(std::string_view(bad).substr(2)));
  }
}

TEST(LinkHelpersTest, QueryParamFirstExactMatch) {
  const base::form_urlencoded::Pairs pairs = {{"sni", "a"}, {"SNI", "b"}, {"sni", "c"}, {"e", ""}};
  EXPECT_EQ(formats::query_param(pairs, "sni"), "a");
  EXPECT_EQ(formats::query_param(pairs, "SNI"), "b");
  EXPECT_EQ(formats::query_param(pairs, "e"), "");
  EXPECT_EQ(formats::query_param(pairs, "x"), std::nullopt);
}

// The share links read only the query keys they use; what they read is what
// the decoded pairs give: escaped and "+" names, repeats, pieces without "=",
// escapes and ill-formed UTF-8 in values.
TEST(LinkHelpersTest, LinkQueriesReadAsTheDecodedPairs) {
  const std::vector<std::string> queries = {
      "",
      "security=reality&sni=a.example&fp=chrome&flow=xtls-rprx-vision&pbk=K&sid=01",
      "sni=first&sni=second&fp&flow=",
      "s%6Ei=escaped&%66p=x%2By+z&fl+ow=plus&flow=later",
      "&&sni=after-empty&&type=ws&path=%2Fp%3Fq%3D1&host=h%zz",
      "type=grpc&serviceName=%E4%B8%AD%ff&security=tls&sni=%",
      "type=ws&path&host=%20a+b%20&security=reality&pbk=p%2",
      "SNI=upper&sni=lower&pbk=&sid=%30%31",
  };
  // Queries of 15 to 18 pairs, with the keys asked for last.
  std::vector<std::string> long_queries = queries;
  for (int pairs = 15; pairs <= 18; ++pairs) {
    std::string query;
    for (int i = 0; i < pairs - 3; ++i) {
      query += 'k';
      query += std::to_string(i);
      query += "=v&";
    }
    long_queries.push_back(query + "security=reality&s%6Ei=late&pbk=K");
  }
  for (const std::string& query : long_queries) {
    SCOPED_TRACE(query);
    const base::form_urlencoded::Pairs pairs = base::form_urlencoded::parse(query);
    auto param = [&](std::string_view key) { return formats::query_param(pairs, key); };
    const auto vless = formats::parse_vless_url("vless://u@h.example:443?" + query + "#n");
    ASSERT_TRUE(vless) << vless.error().message;
    const std::optional<std::string> security = param("security");
    EXPECT_EQ(vless->sni, param("sni"));
    EXPECT_EQ(vless->fingerprint, param("fp"));
    EXPECT_EQ(vless->flow, param("flow"));
    EXPECT_EQ(vless->transport_type, param("type"));
    EXPECT_EQ(vless->ws_path, param("type") == "ws" ? param("path") : std::nullopt);
    EXPECT_EQ(vless->ws_host, param("type") == "ws" ? param("host") : std::nullopt);
    EXPECT_EQ(vless->grpc_service_name,
              param("type") == "grpc" ? param("serviceName") : std::nullopt);
    EXPECT_EQ(vless->reality_public_key, security == "reality" ? param("pbk") : std::nullopt);
    EXPECT_EQ(vless->reality_short_id, security == "reality" ? param("sid") : std::nullopt);
    const auto hysteria2 = formats::parse_hysteria2_url("hy2://p@h.example:443?" + query);
    ASSERT_TRUE(hysteria2) << hysteria2.error().message;
    EXPECT_EQ(hysteria2->sni, param("sni"));
    EXPECT_EQ(hysteria2->obfs_type, param("obfs"));
  }
}

TEST(RedactionTest, LinksLoseTheirCredentials) {
  struct Row {
    std::string in;
    std::string out;
  };
  const std::vector<Row> rows = {
      {"vless://id-1@h:443?security=reality&sid=ab&pbk=K&sni=s#Name",
       "vless://***@h:443?security=reality&sid=***&pbk=***&sni=***#Name"},
      {"Invalid Trojan URL 'trojan://secret@h:99999': invalid port number",
       "Invalid Trojan URL 'trojan://***@h:99999': invalid port number"},
      {"hy2://pw@h:1?obfs=salamander&obfs-password=op", "hy2://***@h:1?obfs=***&obfs-password=***"},
      {"tuic://id:pw@h:1", "tuic://***@h:1"},
      {"trojan://pa#ss@h:1", "trojan://***@h:1"},
      {"vmess://eyJhZGQiOiJhIn0=", "vmess://***"},
      {"ss://YWVzOnB3QGg6MQ==#Old", "ss://***#Old"},
      {"ss://YWVzOnB3@h:1#N", "ss://***@h:1#N"},
      {"two links: vless://a@h:1 and trojan://b@h:2",
       "two links: vless://***@h:1 and trojan://***@h:2"},
      {"no link here", "no link here"},
      {"https://u:p@sub.example/api?token=t", "https://***@sub.example/api?token=***"},
  };
  for (const Row& row : rows) EXPECT_EQ(formats::redact_link(row.in), row.out);
}

// The forms that used to leak: a password holding "@" and "#", a Base64
// authority, and query values other than a few harmless keys.
TEST(RedactionTest, NothingOfTheCredentialsShowsInAnyForm) {
  const std::string uuid = "5ec7a1e0-0b7e-4c41-9d1e-3f0a2b9c8d7e";
  const std::string base64_authority = base::base64::encode("auto:" + uuid + "@example.com:443");
  struct Row {
    std::string name;
    std::string in;
    std::string out;
  };
  const std::vector<Row> rows = {
      {"password with @ and # before the host", "hysteria2://w#*@!kT4$r@example.com:443?sni=a#N",
       "hysteria2://***@example.com:443?sni=***#N"},
      {"password with / and ?", "trojan://pa/s?s@h.example:443?security=tls#T",
       "trojan://***@h.example:443?security=tls#T"},
      {"@ in the display name", "vless://" + uuid + "@h.example:443?type=ws#me@home",
       "vless://***@h.example:443?type=ws#me@home"},
      {"@ in a query value", "vless://" + uuid + "@[2001:db8::1]:443?path=/a@b",
       "vless://***@[2001:db8::1]:443?path=***"},
      {"Base64 authority", "vless://" + base64_authority + "?type=grpc&path=%2Fp#B",
       "vless://***?type=grpc&path=***#B"},
      {"Base64 authority without query", "vless://" + base64_authority + "#B", "vless://***#B"},
      {"every value but the harmless keys",
       "vless://" + uuid +
           "@h.example:443?type=ws&security=tls&encryption=none&flow=xtls-rprx-vision&fp=chrome&"
           "alpn=h2&headerType=none&mode=gun&allowInsecure=1&insecure=0&path=%2Fprivate&host=cdn."
           "example&sni=s.example&serviceName=svc&extra",
       "vless://***@h.example:443?type=ws&security=tls&encryption=none&flow=xtls-rprx-vision&"
       "fp=chrome&alpn=h2&headerType=none&mode=gun&allowInsecure=1&insecure=0&path=***&host=***&"
       "sni=***&serviceName=***&***"},
      {"host and port without user information", "vless://h.example:443?type=ws",
       "vless://h.example:443?type=ws"},
      {"bracket in the password", "trojan://p@[x?k=v]:1@[2001:db8::1]:443?sni=a",
       "trojan://***@[2001:db8::1]:443?sni=***"},
      {"bracket holding a query before the last @", "ss://2=cH@[0:s@+:8?e=db8::2]:8380/#n",
       "ss://***@+:8?e=***#n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(formats::redact_link(row.in), row.out);
    EXPECT_EQ(formats::redact_whole_link(row.in), row.out);
    // A redacted text redacted again stays as it is.
    EXPECT_EQ(formats::redact_link(row.out), row.out);
  }
}

TEST(RedactionTest, SubscriptionUrlsLoseQueryAndUserInformation) {
  EXPECT_EQ(formats::redact_url_query("https://sub.example/api/v1/client?token=abc&flag=1"),
            "https://sub.example/api/v1/client?***");
  EXPECT_EQ(formats::redact_url_query("https://user:pw@sub.example:8443/s/abcdef#x"),
            "https://***@sub.example:8443/s/***#x");
  EXPECT_EQ(formats::redact_url_query("http://127.0.0.1:8080/sub.txt"),
            "http://127.0.0.1:8080/sub.txt");
  EXPECT_EQ(formats::redact_url_query("https://sub.example/sub/9f86d081884c7d659a2feaa0c55ad015"),
            "https://sub.example/sub/***");
}

TEST(RedactionTest, SubscriptionNamesThatAreAddressesAreMaskedAsAddresses) {
  const std::string url = "https://sub.example/sub/9f86d081884c7d659a2feaa0c55ad015?t=1";
  EXPECT_EQ(formats::redact_subscription_name(url, url), "https://sub.example/sub/***?***");
  EXPECT_EQ(formats::redact_subscription_name(" " + url + " ", url),
            "https://sub.example/sub/***?***");
  EXPECT_EQ(formats::redact_subscription_name("http://other.example/?k=v", url),
            "http://other.example/?***");
  EXPECT_EQ(formats::redact_subscription_name("Work feed 0123456789abcdef", url),
            "Work feed 0123456789abcdef");
}

}  // namespace
