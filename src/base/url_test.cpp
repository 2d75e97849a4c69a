#include "base/url.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/utf8.h"

#ifndef TESSAL_WPT_URL_DATA
#define TESSAL_WPT_URL_DATA ""
#endif
#ifndef TESSAL_WPT_IDNA_DATA
#define TESSAL_WPT_IDNA_DATA ""
#endif
#ifndef TESSAL_URL_ORACLE_DATA
#define TESSAL_URL_ORACLE_DATA ""
#endif

namespace {

using base::url::HostKind;
using base::url::Url;

// ---------------------------------------------------------------------------
// Table tests of the behaviour the links and the downloads rely on.

TEST(UrlTest, ParsesShareLinksWithOpaqueHosts) {
  struct Row {
    const char* input;
    const char* href;
    const char* username;
    const char* password;
    const char* host;
    int port;  // -1: none
    const char* query;
    const char* fragment;
  };
  const Row rows[] = {
      {"vless://3f1c8a2e-uuid@Example.COM:443?security=reality&pbk=K#My%20Node",
       "vless://3f1c8a2e-uuid@Example.COM:443?security=reality&pbk=K#My%20Node", "3f1c8a2e-uuid",
       "", "Example.COM", 443, "security=reality&pbk=K", "My%20Node"},
      {"trojan://p%40ss:ignored@host:8443#\xe4\xb8\xad",
       "trojan://p%40ss:ignored@host:8443#%E4%B8%AD", "p%40ss", "ignored", "host", 8443, nullptr,
       "%E4%B8%AD"},
      {"tuic://uuid:pw@[2001:DB8::1]:443?congestion_control=bbr",
       "tuic://uuid:pw@[2001:db8::1]:443?congestion_control=bbr", "uuid", "pw", "[2001:db8::1]",
       443, "congestion_control=bbr", nullptr},
      {"hysteria2://@h\xc3\xa9:80/", "hysteria2://h%C3%A9:80/", "", "", "h%C3%A9", 80, nullptr,
       nullptr},
      {"hysteria2://pw@host:0?obfs=salamander#", "hysteria2://pw@host:0?obfs=salamander#", "pw", "",
       "host", 0, "obfs=salamander", ""},
      {"vless://a b@host:1", "vless://a%20b@host:1", "a%20b", "", "host", 1, nullptr, nullptr},
      {"vless://u@h:443?q=a b#f g", "vless://u@h:443?q=a%20b#f%20g", "u", "", "h", 443, "q=a%20b",
       "f%20g"},
      {" \t vless://u@h\n:4\r43 \x01", "vless://u@h:443", "u", "", "h", 443, nullptr, nullptr},
      {"VLESS://u@h:1", "vless://u@h:1", "u", "", "h", 1, nullptr, nullptr},
      {"vless://u@h", "vless://u@h", "u", "", "h", -1, nullptr, nullptr},
      {"vless://u@@h:1", "vless://u%40@h:1", "u%40", "", "h", 1, nullptr, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    auto url = base::url::parse(row.input);
    ASSERT_TRUE(url) << url.error().message;
    EXPECT_EQ(url->href, row.href);
    EXPECT_EQ(url->username, row.username);
    EXPECT_EQ(url->password, row.password);
    EXPECT_EQ(url->host, row.host);
    EXPECT_EQ(url->port ? int(*url->port) : -1, row.port);
    EXPECT_EQ(url->query.has_value(), row.query != nullptr);
    if (row.query) {
      EXPECT_EQ(*url->query, row.query);
    }
    EXPECT_EQ(url->fragment.has_value(), row.fragment != nullptr);
    if (row.fragment) {
      EXPECT_EQ(*url->fragment, row.fragment);
    }
    EXPECT_FALSE(url->is_special());
  }
}

TEST(UrlTest, NormalisesSpecialHostsAndPorts) {
  struct Row {
    const char* input;
    const char* href;
    HostKind kind;
    int port_or_default;
  };
  const Row rows[] = {
      {"HTTP://LOCALHOST/", "http://localhost/", HostKind::Domain, 80},
      {"http://ExAmple.com:80", "http://example.com/", HostKind::Domain, 80},
      {"https://example.com:443/a", "https://example.com/a", HostKind::Domain, 443},
      {"https://example.com:80/a", "https://example.com:80/a", HostKind::Domain, 80},
      {"http://2130706433/", "http://127.0.0.1/", HostKind::Ipv4, 80},
      {"http://0x7f.1/", "http://127.0.0.1/", HostKind::Ipv4, 80},
      {"http://0177.0.0.1./", "http://127.0.0.1/", HostKind::Ipv4, 80},
      {"http://%31%32%37.1/", "http://127.0.0.1/", HostKind::Ipv4, 80},
      {"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/", HostKind::Ipv6, 80},
      {"http://[0:0:0:0:0:0:0:1]:8080", "http://[::1]:8080/", HostKind::Ipv6, 8080},
      {"http://[1:0::0:2]", "http://[1::2]/", HostKind::Ipv6, 80},
      {"ws://h/x?y", "ws://h/x?y", HostKind::Domain, 80},
      {"wss://h:0", "wss://h:0/", HostKind::Domain, 0},
      {"ftp://h:21/", "ftp://h/", HostKind::Domain, 21},
      {"http://h:00065535", "http://h:65535/", HostKind::Domain, 65535},
      {"http:\\\\h\\a\\..\\b", "http://h/b", HostKind::Domain, 80},
      {"http://h/a/./b/../c/%2e%2E/d", "http://h/a/d", HostKind::Domain, 80},
      {"http://h/ a?b c'#d e", "http://h/%20a?b%20c%27#d%20e", HostKind::Domain, 80},
      {"http://u:p@h/", "http://u:p@h/", HostKind::Domain, 80},
      {"http://xn--nxasmq6b.com/", "http://xn--nxasmq6b.com/", HostKind::Domain, 80},
      {"file:///C:/x", "file:///C:/x", HostKind::Empty, -1},
      {"file://localhost/etc", "file:///etc", HostKind::Empty, -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    auto url = base::url::parse(row.input);
    ASSERT_TRUE(url) << url.error().message;
    EXPECT_EQ(url->href, row.href);
    EXPECT_EQ(url->host_kind, row.kind);
    const auto port = url->port_or_default();
    EXPECT_EQ(port ? int(*port) : -1, row.port_or_default);
  }
}

TEST(UrlTest, RejectsWithTheParserDescription) {
  struct Row {
    const char* input;
    const char* message;
  };
  const Row rows[] = {
      {"", "relative URL without a base"},
      {"example.com/sub", "relative URL without a base"},
      {"vless://u@h:70000", "invalid port number"},
      {"vless://u@h:65536", "invalid port number"},
      {"vless://u@h:12a", "invalid port number"},
      {"http://h:-1/", "invalid port number"},
      {"vless://u@:443", "empty host"},
      {"http://", "empty host"},
      {"http://u@/", "empty host"},
      {"vless://u@[::1:443", "invalid IPv6 address"},
      {"vless://u@[fe80::1%25eth0]:443", "invalid IPv6 address"},
      {"http://[::1::2]/", "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
      {"http://[::127.0.0.01]/", "invalid IPv6 address"},
      {"http://1.2.3.4.5/", "invalid IPv4 address"},
      {"http://256.0.0.1/", "invalid IPv4 address"},
      {"http://0x100000000/", "invalid IPv4 address"},
      {"http://a.b.0x/", "invalid IPv4 address"},
      {"http://a b/", "invalid domain character"},
      {"http://a%20b/", "invalid domain character"},
      {"http://a%25b/", "invalid domain character"},
      {"http://a<b/", "invalid domain character"},
      {"vless://u@a^b:1", "invalid domain character"},
      {"vless://u@a|b:1", "invalid domain character"},
      {"http://\xc3\xa9xample.com/", "international domain names are not supported"},
      {"https://%C3%A9.com/", "international domain names are not supported"},
      {"http://xn--a.com/", "invalid international domain name"},
      {"http://xn--/", "invalid international domain name"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    auto url = base::url::parse(row.input);
    ASSERT_FALSE(url) << url->href;
    EXPECT_EQ(url.error().message, row.message);
  }
}

TEST(UrlTest, ResolvesRelativeReferences) {
  auto base = base::url::parse("https://u:p@example.com:8443/a/b/c?q#f");
  ASSERT_TRUE(base);
  struct Row {
    const char* input;
    const char* href;
  };
  const Row rows[] = {
      {"d", "https://u:p@example.com:8443/a/b/d"},
      {"../d?x", "https://u:p@example.com:8443/a/d?x"},
      {"/d", "https://u:p@example.com:8443/d"},
      {"?y", "https://u:p@example.com:8443/a/b/c?y"},
      {"#g", "https://u:p@example.com:8443/a/b/c?q#g"},
      {"", "https://u:p@example.com:8443/a/b/c?q"},
      {"//other.example/x", "https://other.example/x"},
      {"https:d", "https://u:p@example.com:8443/a/b/d"},
      {"http:d", "http://d/"},
      {"\\d", "https://u:p@example.com:8443/d"},
      {"../../../../x", "https://u:p@example.com:8443/x"},
      {"vless://n@h:1", "vless://n@h:1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    auto url = base::url::parse(row.input, &*base);
    ASSERT_TRUE(url) << url.error().message;
    EXPECT_EQ(url->href, row.href);
  }
  auto opaque = base::url::parse("mailto:someone");
  ASSERT_TRUE(opaque);
  EXPECT_TRUE(opaque->opaque_path);
  EXPECT_EQ(base::url::parse("#x", &*opaque)->href, "mailto:someone#x");
  auto refused = base::url::parse("x", &*opaque);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "relative URL with a cannot-be-a-base base");
}

TEST(UrlTest, QueryPairsAndGetters) {
  auto url = base::url::parse("vless://u@h:1/p?type=ws&path=%2Fws&host=a+b&sni=&sni=x&bad=%FF#n");
  ASSERT_TRUE(url);
  const base::form_urlencoded::Pairs expected = {{"type", "ws"},  {"path", "/ws"},
                                                 {"host", "a b"}, {"sni", ""},
                                                 {"sni", "x"},    {"bad", "\xef\xbf\xbd"}};
  EXPECT_EQ(url->query_pairs(), expected);
  EXPECT_EQ(url->protocol(), "vless:");
  EXPECT_EQ(url->host_with_port(), "h:1");
  EXPECT_EQ(url->port_text(), "1");
  EXPECT_EQ(url->path, "/p");
  EXPECT_EQ(url->search(), "?type=ws&path=%2Fws&host=a+b&sni=&sni=x&bad=%FF");
  EXPECT_EQ(url->hash(), "#n");
  auto bare = base::url::parse("https://h/?#");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->href, "https://h/?#");
  EXPECT_EQ(bare->search(), "");
  EXPECT_EQ(bare->hash(), "");
  EXPECT_TRUE(bare->query_pairs().empty());
  EXPECT_EQ(base::url::default_port("https"), 443);
  EXPECT_FALSE(base::url::default_port("vless").has_value());
}

// ---------------------------------------------------------------------------
// Replays of recorded results: the web-platform-tests cases and the table
// recorded from Node's WHATWG URL implementation.

// JSON text with each lone surrogate escape ("\uD800" not paired) turned into
// U+FFFD, which the JSON reader would otherwise refuse.
std::string replace_lone_surrogates(const std::string& text) {
  auto hex_at = [&](std::size_t i) -> long {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
    return std::strtol(text.substr(i + 2, 4).c_str(), nullptr, 16);
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out.push_back(text[i++]);
      continue;
    }
    if (text[i + 1] != 'u') {
      out.append(text, i, 2);
      i += 2;
      continue;
    }
    const long unit = hex_at(i);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const long next = hex_at(i + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        out.append(text, i, 12);
        i += 12;
        continue;
      }
      out += "\\uFFFD";
      i += 6;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      out += "\\uFFFD";
      i += 6;
    } else {
      out.append(text, i, 6);
      i += 6;
    }
  }
  return out;
}

std::optional<nlohmann::json> read_json_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (path.empty() || !file) return std::nullopt;
  std::stringstream content;
  content << file.rdbuf();
  return nlohmann::json::parse(replace_lone_surrogates(content.str()));
}

// The application/x-www-form-urlencoded serializer, as URLSearchParams'
// toString() writes pairs.
std::string serialize_pairs(const base::form_urlencoded::Pairs& pairs) {
  auto encode = [](const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
      if (c == ' ') {
        out += '+';
      } else if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                 c == '*' || c == '-' || c == '.' || c == '_') {
        out += static_cast<char>(c);
      } else {
        char buffer[4];
        std::snprintf(buffer, sizeof buffer, "%%%02X", c);
        out += buffer;
      }
    }
    return out;
  };
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    out += encode(name) + "=" + encode(value);
  }
  return out;
}

bool is_special_protocol(const std::string& protocol) {
  return protocol == "http:" || protocol == "https:" || protocol == "ws:" || protocol == "wss:" ||
         protocol == "ftp:" || protocol == "file:";
}

bool contains_ignore_case(std::string text, const std::string& part) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text.find(part) != std::string::npos;
}

// Why a recorded case is left out, or nothing when it is checked. The rules
// name the one feature this parser leaves out: IDNA (UTS 46) for hosts of
// special schemes.
std::optional<std::string> exclusion_reason(const nlohmann::json& row, const Result<Url>& actual) {
  const bool expect_failure = row.value("failure", false);
  if (!expect_failure && !actual &&
      (actual.error().message == "international domain names are not supported")) {
    return "non-ASCII host on a special scheme (needs IDNA mapping)";
  }
  if (expect_failure && actual && contains_ignore_case(row["input"].get<std::string>(), "xn--")) {
    return "xn-- label refused by the UTS 46 validity tables";
  }
  return std::nullopt;
}

struct ReplaySummary {
  int checked = 0;
  std::map<std::string, std::vector<std::string>> excluded;
};

ReplaySummary replay(const nlohmann::json& rows) {
  ReplaySummary summary;
  for (const nlohmann::json& row : rows) {
    if (!row.is_object()) continue;  // comments
    const std::string input = row["input"].get<std::string>();
    SCOPED_TRACE("input: " + input + "  base: " + row["base"].dump());
    bool expect_failure = row.value("failure", false);

    std::optional<Url> base;
    bool base_failed = false;
    if (row["base"].is_string()) {
      auto parsed = base::url::parse(row["base"].get<std::string>());
      if (parsed) {
        base = *parsed;
      } else {
        base_failed = true;
      }
    }
    Result<Url> actual = base_failed ? Result<Url>(Error{"base did not parse"})
                                     : base::url::parse(input, base ? &*base : nullptr);
    if (base_failed) expect_failure = true;

    if (auto reason = exclusion_reason(row, actual)) {
      summary.excluded[*reason].push_back(input);
      continue;
    }
    ++summary.checked;
    if (expect_failure) {
      EXPECT_FALSE(actual) << "parsed as " << actual->href;
      continue;
    }
    if (!actual) {
      ADD_FAILURE() << "failed: " << actual.error().message;
      continue;
    }
    const Url& url = *actual;
    EXPECT_EQ(url.href, row["href"].get<std::string>());
    EXPECT_EQ(url.protocol(), row["protocol"].get<std::string>());
    EXPECT_EQ(url.username, row["username"].get<std::string>());
    EXPECT_EQ(url.password, row["password"].get<std::string>());
    EXPECT_EQ(url.host_with_port(), row["host"].get<std::string>());
    EXPECT_EQ(url.host, row["hostname"].get<std::string>());
    EXPECT_EQ(url.port_text(), row["port"].get<std::string>());
    EXPECT_EQ(url.path, row["pathname"].get<std::string>());
    EXPECT_EQ(url.search(), row["search"].get<std::string>());
    EXPECT_EQ(url.hash(), row["hash"].get<std::string>());
    if (row.contains("searchParams")) {
      const nlohmann::json& params = row["searchParams"];
      if (params.is_string()) {
        EXPECT_EQ(serialize_pairs(url.query_pairs()), params.get<std::string>());
      } else {
        base::form_urlencoded::Pairs expected;
        for (const auto& pair : params) expected.emplace_back(pair[0], pair[1]);
        EXPECT_EQ(url.query_pairs(), expected);
      }
    }
    EXPECT_EQ(is_special_protocol(url.protocol()), url.is_special());
  }
  return summary;
}

void report(const ReplaySummary& summary) {
  std::cout << "checked " << summary.checked << " cases\n";
  for (const auto& [reason, inputs] : summary.excluded) {
    std::cout << "left out " << inputs.size() << " (" << reason << "):";
    for (const std::string& input : inputs) std::cout << " " << nlohmann::json(input).dump();
    std::cout << "\n";
  }
}

TEST(UrlTest, PassesWebPlatformTests) {
  const std::string path = TESSAL_WPT_URL_DATA;
  auto rows = read_json_file(path);
  ASSERT_TRUE(rows) << "web-platform-tests URL data not found at '" << path << "'";
  const ReplaySummary summary = replay(*rows);
  report(summary);
  // The left-out classes stay as small as they are today: a parser change that
  // starts refusing more hosts shows up here.
  EXPECT_GE(summary.checked, 587);
  int excluded = 0;
  for (const auto& entry : summary.excluded) excluded += static_cast<int>(entry.second.size());
  EXPECT_LE(excluded, 14);
}

// The host-name cases whose input is plain ASCII: the part of IDNA this
// parser does (lower-casing, label checks, Punycode decoding of "xn--" labels).
// Non-ASCII inputs need the UTS 46 mapping and are left out as a class.
TEST(UrlTest, PassesAsciiIdnaHostCases) {
  const std::string path = TESSAL_WPT_IDNA_DATA;
  auto rows = read_json_file(path);
  ASSERT_TRUE(rows) << "web-platform-tests IDNA data not found at '" << path << "'";
  int checked = 0;
  int non_ascii = 0;
  std::vector<std::string> needs_tables;
  for (const nlohmann::json& row : *rows) {
    if (!row.is_object()) continue;
    const std::string input = row["input"].get<std::string>();
    if (input.empty()) continue;
    bool ascii = true;
    for (unsigned char c : input) ascii = ascii && c < 0x80;
    if (!ascii) {
      ++non_ascii;
      continue;
    }
    SCOPED_TRACE(input);
    auto url = base::url::parse("https://" + input + "/x");
    if (row["output"].is_null()) {
      if (url && contains_ignore_case(input, "xn--")) {
        needs_tables.push_back(input);  // refused by the UTS 46 validity tables
        continue;
      }
      ++checked;
      EXPECT_FALSE(url) << "parsed as " << url->href;
      continue;
    }
    ++checked;
    const std::string output = row["output"].get<std::string>();
    ASSERT_TRUE(url) << url.error().message;
    EXPECT_EQ(url->host, output);
    EXPECT_EQ(url->path, "/x");
    EXPECT_EQ(url->href, "https://" + output + "/x");
  }
  std::cout << "checked " << checked << " ASCII host cases; left out " << non_ascii
            << " (non-ASCII input needs IDNA mapping) and " << needs_tables.size()
            << " (xn-- label refused by the UTS 46 validity tables)\n";
  EXPECT_GE(checked, 1);
}

TEST(UrlTest, MatchesNodeOracle) {
  const std::string path = TESSAL_URL_ORACLE_DATA;
  auto rows = read_json_file(path);
  ASSERT_TRUE(rows) << "oracle table not readable at '" << path << "'";
  const ReplaySummary summary = replay(*rows);
  report(summary);
  EXPECT_GE(summary.checked, 100);
}

// ---------------------------------------------------------------------------
// The plain split against the full parser: wherever parse_plain answers, its
// Url is the one parse gives.

void expect_same_url(std::string_view input, const Url& plain) {
  SCOPED_TRACE(std::string(input));
  auto full = base::url::parse(input);
  ASSERT_TRUE(full) << "the full parser refuses it: " << full.error().message;
  EXPECT_EQ(plain.href, full->href);
  EXPECT_EQ(plain.scheme, full->scheme);
  EXPECT_EQ(plain.username, full->username);
  EXPECT_EQ(plain.password, full->password);
  EXPECT_EQ(plain.host_kind, full->host_kind);
  EXPECT_EQ(plain.host, full->host);
  EXPECT_EQ(plain.port, full->port);
  EXPECT_EQ(plain.path, full->path);
  EXPECT_EQ(plain.opaque_path, full->opaque_path);
  EXPECT_EQ(plain.query, full->query);
  EXPECT_EQ(plain.fragment, full->fragment);
}

TEST(UrlPlainTest, SplitsTheCommonFormsAndLeavesTheRest) {
  const struct {
    std::string_view input;
    bool plain;
  } cases[] = {
      {"vless://b831381d-6324@node1.example.net:443?security=reality&sni=a.com&fp=chrome#JP%201",
       true},
      {"trojan://p4ss@h.example:8443?type=grpc&serviceName=g#US", true},
      {"tuic://uuid:pass@1.2.3.4:10443?alpn=h3#x", true},
      {"hysteria2://a:b@h:0/?obfs=salamander#D%20E", true},
      {"vless://u@h", true},                        // no port
      {"vless://:p@h:1", true},                     // empty user name
      {"vless://u@h:00443", false},                 // leading zeros: href differs
      {"vless://@h:1", false},                      // empty user information: likewise
      {"vless://u:@h:1", false},                    // empty password: likewise
      {"vless://u@h:1?", true},                     // empty query
      {"vless://u@h:1#", true},                     // empty fragment
      {"vless://u@h:1#a#b?c@d", true},              // "#", "?", "@" inside the fragment
      {"vless://u@h:1/p?q=/x@y:z", true},           // delimiters inside the query
      {"vless://U%40x@Host.Example:1", true},       // escapes and capitals kept
      {"vless://u@h:65536", false},                 // port out of range
      {"vless://u@h:99999999999999999999", false},  // far out of range
      {"vless://u@h:", false},                      // empty port
      {"vless://u@h:1a", false},                    // not a port
      {"vless://u@[::1]:1", false},                 // IPv6 literal
      {"vless://a@b@h:1", false},                   // two "@": the first is escaped
      {"vless://a:b:c@h:1", false},                 // second ":" escaped in the password
      {"vless://a;b@h:1", false},                   // ";" escaped in user information
      {"vless://u@h%41:1", false},                  // escape in the host
      {"vless://u@:1", false},                      // empty host
      {"vless:///path", false},                     // no host
      {"vless://u@h:1/a/../b", false},              // dot segments
      {"vless://u@h:1/%2e/", false},                // escaped dot segment
      {"VLESS://u@h:1", false},                     // scheme lower-cased by the parser
      {"https://u@h:1", false},                     // special scheme
      {"vless:u@h:1", false},                       // no authority
      {"vless://u@h:1#a b", false},                 // space
      {"vless://u@h:1#\xC3\xA9", false},            // non-ASCII
      {"vless://u@h:1?q=\"x\"", false},             // quote escaped in the query
      {"vless://u@h:1#`", false},                   // backtick escaped in the fragment
      {"vless://u\\@h:1", false},                   // backslash
      {" vless://u@h:1", false},                    // white space the parser trims
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    auto plain = base::url::parse_plain(c.input);
    EXPECT_EQ(plain.has_value(), c.plain);
    if (plain) expect_same_url(c.input, *plain);
  }
}

TEST(UrlPlainTest, MutatedLinksAgreeWithTheFullParser) {
  const std::string seeds[] = {
      "vless://b831381d-6324@node1.example.net:443/?security=tls&sni=a.com#JP%201",
      "trojan://pw@h.example:8443?type=ws&path=%2Fws#US",
      "tuic://uuid:pass@1.2.3.4:10443?alpn=h3",
      "ss://YWVzOnB3@h:1#n",
  };
  const std::string alphabet = "aZ09.-_~:/?#@[]%!$&'()*+,;=\"<>`\\^{}| \t\x7F\xC3";
  std::mt19937 random(26);
  int plain_answers = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string input = seeds[random() % std::size(seeds)];
    const int edits = 1 + static_cast<int>(random() % 3);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = random() % (input.size() + 1);
      const char c = alphabet[random() % alphabet.size()];
      switch (random() % 3) {
        case 0:
          if (at < input.size()) input[at] = c;
          break;
        case 1:
          input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), c);
          break;
        default:
          if (at < input.size()) input.erase(at, 1);
      }
    }
    if (auto plain = base::url::parse_plain(input)) {
      ++plain_answers;
      expect_same_url(input, *plain);
      if (::testing::Test::HasFailure()) return;
    }
  }
  EXPECT_GE(plain_answers, 2000);  // the comparison is not vacuous
}

TEST(UrlPlainTest, AgreesOnTheWebPlatformTestInputs) {
  auto rows = read_json_file(TESSAL_WPT_URL_DATA);
  ASSERT_TRUE(rows);
  int plain_answers = 0;
  for (const nlohmann::json& row : *rows) {
    if (!row.is_object() || !row["input"].is_string()) continue;
    const std::string input = row["input"].get<std::string>();
    if (auto plain = base::url::parse_plain(input)) {
      ++plain_answers;
      expect_same_url(input, *plain);
    }
  }
  EXPECT_GE(plain_answers, 1);
}

}  // namespace
