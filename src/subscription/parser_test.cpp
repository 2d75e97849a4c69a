#include "subscription/parser.h"

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/log.h"
#include "testing/expect_error.h"

namespace {

namespace formats = subscription::formats;
using subscription::parser::detect_format;
using subscription::parser::parse_subscription;
using subscription::parser::SubscriptionFormat;

std::string fixture(const char* name) {
  std::ifstream in(std::string(TESSAL_SUBSCRIPTION_TESTDATA) + "/" + name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string b64(std::string_view text) { return base::base64::encode(text); }

// "trojan://pw-N@hN.example:443#N" for N in [0, count).
std::string link_list(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += "trojan://pw-" + std::to_string(i) + "@h" + std::to_string(i) + ".example:443#" +
            std::to_string(i) + "\n";
  }
  return text;
}

std::string singbox_document(int count) {
  std::string text = R"({"outbounds":[)";
  for (int i = 0; i < count; ++i) {
    if (i > 0) text += ",";
    text += R"({"type":"trojan","tag":"t)" + std::to_string(i) + R"(","server":"h.example",)" +
            R"("server_port":)" + std::to_string(1 + i % 60000) + R"(,"password":"p"})";
  }
  return text + "]}";
}

std::vector<std::string> names(const std::vector<formats::ParsedServer>& servers) {
  std::vector<std::string> out;
  for (const auto& server : servers) out.push_back(server.name);
  return out;
}

TEST(DetectFormatTest, RecognisesEachKind) {
  const std::string links = "vless://u@h:1#a\nss://" + b64("m:p") + "@h:2#b\n";
  const std::string wrapped = [&] {
    std::string encoded = b64(link_list(5));
    std::string out;
    for (std::size_t i = 0; i < encoded.size(); i += 76) out += encoded.substr(i, 76) + "\r\n";
    return out;
  }();
  std::string unpadded = b64("vless://u@h:1#ab\n");
  while (unpadded.ends_with('=')) unpadded.pop_back();
  ASSERT_NE(unpadded.size() % 4, 0u);

  struct Row {
    const char* name;
    std::string text;
    SubscriptionFormat format;
  };
  const std::vector<Row> rows = {
      {"both keys", R"({"outbounds":[],"servers":[]})", SubscriptionFormat::SingboxJson},
      {"outbounds null", R"({"outbounds":null})", SubscriptionFormat::SingboxJson},
      {"servers only", R"( {"servers":[]} )", SubscriptionFormat::Sip008},
      {"neither key", R"({"x":1})", SubscriptionFormat::SingboxJson},
      {"array", "[1,2]", SubscriptionFormat::SingboxJson},
      {"no-break space around JSON", "\xC2\xA0{\"servers\":[]}\xC2\xA0",
       SubscriptionFormat::Sip008},
      {"BOM before JSON", "\xEF\xBB\xBF{\"servers\":[]}", SubscriptionFormat::Sip008},
      {"broken JSON", "{\"outbounds\":", SubscriptionFormat::UrlList},
      {"deep nesting", std::string(100000, '['), SubscriptionFormat::UrlList},
      {"plain links", links, SubscriptionFormat::UrlList},
      {"base64 wrapped with CRLF", wrapped, SubscriptionFormat::Base64},
      {"base64 without padding", unpadded, SubscriptionFormat::Base64},
      {"base64 after a BOM", "\xEF\xBB\xBF" + b64(links), SubscriptionFormat::Base64},
      {"base64 of JSON has no scheme", b64(R"({"servers":[]})"), SubscriptionFormat::UrlList},
      {"base64 of invalid UTF-8", b64("\xFF://"), SubscriptionFormat::UrlList},
      {"empty", "", SubscriptionFormat::UrlList},
      {"white space", " \r\n\t ", SubscriptionFormat::UrlList},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(detect_format(row.text), row.format);
  }
}

TEST(FormatTextTest, StoredTextsRoundTrip) {
  for (auto format : {SubscriptionFormat::UrlList, SubscriptionFormat::Base64,
                      SubscriptionFormat::SingboxJson, SubscriptionFormat::Sip008}) {
    EXPECT_EQ(subscription::parser::format_from_text(subscription::parser::format_text(format)),
              format);
  }
  EXPECT_EQ(subscription::parser::format_text(SubscriptionFormat::SingboxJson), "singbox-json");
  EXPECT_EQ(subscription::parser::format_from_text("auto"), std::nullopt);
}

TEST(UrlListTest, LinesCommentsAndLineEndings) {
  const std::string lf =
      "# comment\n\n  vless://u@h:1#A+B  \nVLESS://u@h:2\nhttp://x\n"
      "  # indented comment\nhy2://p@h:3#C\n";
  std::string crlf;
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);

  for (const std::string& text : {lf, crlf, "\xEF\xBB\xBF" + lf}) {
    std::size_t unread = 99;
    auto servers = formats::parse_url_list(text, &unread);
    ASSERT_TRUE(servers) << servers.error().message;
    EXPECT_EQ(names(*servers), (std::vector<std::string>{"A B", "C"}));
    // "VLESS://" (schemes are matched as written) and "http://x".
    EXPECT_EQ(unread, 2u);
  }

  auto cr_only = formats::parse_url_list("vless://u@h:1#A\rvless://u@h:2#B");
  ASSERT_TRUE(cr_only);
  ASSERT_EQ(cr_only->size(), 1u);  // one line; the name swallows the rest
  EXPECT_EQ(cr_only->front().port, 1);

  for (const char* empty : {"", "# only\n\n   \n"}) {
    std::size_t unread = 99;
    auto servers = formats::parse_url_list(empty, &unread);
    ASSERT_TRUE(servers);
    EXPECT_TRUE(servers->empty());
    EXPECT_EQ(unread, 0u);
  }
}

TEST(ParseSubscriptionTest, CountsTheUnreadLinesOfLinkLists) {
  const std::string links =
      "vless://u@h:1#A\nnot a link\n\n# note\nvmess:/broken\ntrojan://p@h:2#B\n";
  struct Row {
    const char* name;
    std::string text;
    SubscriptionFormat format;
  };
  const Row rows[] = {
      {"link list", links, SubscriptionFormat::UrlList},
      {"Base64", base::base64::encode(links), SubscriptionFormat::Base64},
  };
  for (const Row& row : rows) {
    auto parsed = subscription::parser::parse_subscription(row.text, row.format);
    ASSERT_TRUE(parsed) << row.name << ": " << parsed.error().message;
    EXPECT_EQ(names(parsed->servers), (std::vector<std::string>{"A", "B"})) << row.name;
    EXPECT_EQ(parsed->unread, 2u) << row.name;
  }
  auto json =
      subscription::parser::parse_subscription(R"({"servers":[]})", SubscriptionFormat::Sip008);
  ASSERT_TRUE(json);
  EXPECT_EQ(json->unread, 0u);
}

TEST(UrlListTest, FirstFailingLineFailsTheDocument) {
  auto result = formats::parse_url_list("vless://u@h:1\ntrojan://p@h:2\nss://\nvless://u@h:3\n");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "SS legacy: missing method:password separator");
}

TEST(Base64ListTest, DecodesPaddedUnpaddedAndWrapped) {
  const std::string links = link_list(3);
  std::string unpadded = b64(links);
  while (unpadded.ends_with('=')) unpadded.pop_back();
  std::string wrapped;
  const std::string encoded = b64(links);
  for (std::size_t i = 0; i < encoded.size(); i += 76) wrapped += encoded.substr(i, 76) + "\r\n";

  for (const std::string& text : {encoded, unpadded, wrapped, " \t" + wrapped + "\n\n",
                                  "\xEF\xBB\xBF" + encoded, b64("\xEF\xBB\xBF" + links)}) {
    auto servers = formats::parse_base64_list(text);
    ASSERT_TRUE(servers) << servers.error().message;
    EXPECT_EQ(names(*servers), (std::vector<std::string>{"0", "1", "2"}));
  }
}

TEST(Base64ListTest, Errors) {
  struct Row {
    std::string text;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"ab$d", "Base64 decode error: Invalid symbol 36, offset 2."},
      {b64("\xFF\xFE"), "Base64 decoded content is not valid UTF-8: "},
      {b64("vless://u@h:1\ntrojan://@h:2\n"), "Missing password in Trojan URL: trojan://@h:2"},
  };
  for (const Row& row : rows) {
    auto result = formats::parse_base64_list(row.text);
    ASSERT_FALSE(result) << row.text;
    EXPECT_TRUE(result.error().message.starts_with(row.message)) << result.error().message;
  }
}

TEST(Base64ListTest, SizeLimitOnDecodedBytes) {
  // Comment lines only: the bound is what matters, not the content.
  auto document = [](std::size_t bytes) {
    std::string text(bytes, '#');
    for (std::size_t i = 1000; i < bytes; i += 1000) text[i] = '\n';
    return b64(text);
  };
  auto largest = formats::parse_base64_list(document(formats::MAX_BASE64_DECODED_BYTES - 1));
  ASSERT_TRUE(largest) << largest.error().message;
  EXPECT_TRUE(largest->empty());
  auto too_large = formats::parse_base64_list(document(formats::MAX_BASE64_DECODED_BYTES));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().message, "base64 expansion exceeds size limit");
}

TEST(Sip008Test, ReadsServersAndSkipsUnusableOnes) {
  auto servers = formats::parse_sip008(fixture("sip008.json"));
  ASSERT_TRUE(servers) << servers.error().message;
  ASSERT_EQ(servers->size(), 2u);
  EXPECT_EQ(servers->at(0), (formats::ParsedServer{.name = "Tokyo",
                                                   .address = "ss1.example",
                                                   .port = 8388,
                                                   .protocol = "ss",
                                                   .password = "pw1",
                                                   .method = "aes-256-gcm"}));
  EXPECT_EQ(
      servers->at(1),
      (formats::ParsedServer{.name = "", .address = "ss2.example", .port = 443, .protocol = "ss"}));
}

TEST(SingboxTest, ReadsEachOutboundType) {
  auto servers = formats::parse_singbox_json(fixture("singbox.json"));
  ASSERT_TRUE(servers) << servers.error().message;
  const std::vector<formats::ParsedServer> expected = {
      {.name = "vless-ws",
       .address = "a.example",
       .port = 443,
       .protocol = "vless",
       .uuid = "id-1",
       .tls = true,
       .transport_type = "ws",
       .sni = "sni.example",
       .fingerprint = "chrome",
       .flow = "xtls-rprx-vision",
       .ws_path = "/ws",
       .ws_host = "cdn.example",
       .reality_public_key = "PK",
       .reality_short_id = "01"},
      {.name = "vmess-grpc",
       .address = "b.example",
       .port = 8443,
       .protocol = "vmess",
       .uuid = "id-2",
       .tls = false,
       .transport_type = "grpc",
       .grpc_service_name = "svc",
       .alter_id = 4,
       .vmess_security = "auto"},
      {.name = "", .address = "c.example", .port = 443, .protocol = "trojan", .password = "tp"},
      {.name = "ss",
       .address = "d.example",
       .port = 8388,
       .protocol = "ss",
       .password = "sp",
       .method = "aes-128-gcm"},
      {.name = "hy2",
       .address = "e.example",
       .port = 443,
       .protocol = "hysteria2",
       .tls = true,
       .sni = "hy.example",
       .password = "hp",
       .obfs_type = "salamander",
       .obfs_password = "op"},
      {.name = "tuic",
       .address = "f.example",
       .port = 443,
       .protocol = "tuic",
       .uuid = "id-3",
       .password = "up",
       .congestion_control = "bbr"},
      {.name = "vmess-bad-aid",
       .address = "g.example",
       .port = 1,
       .protocol = "vmess",
       .uuid = "id-4"},
  };
  ASSERT_EQ(servers->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(servers->at(i), expected[i]);
  }
}

TEST(JsonDocumentTest, Errors) {
  using Parse = Result<std::vector<formats::ParsedServer>> (*)(std::string_view);
  struct Row {
    const char* name;
    Parse parse;
    std::string text;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"SIP008 broken", formats::parse_sip008, "{", "Invalid JSON: "},
      {"SIP008 no servers", formats::parse_sip008, R"({"outbounds":[]})",
       "Missing 'servers' array in SIP008 JSON"},
      {"SIP008 servers not a list", formats::parse_sip008, R"({"servers":{}})",
       "Missing 'servers' array in SIP008 JSON"},
      {"SIP008 deep nesting", formats::parse_sip008, std::string(100000, '['), "Invalid JSON: "},
      {"sing-box top-level array", formats::parse_singbox_json, "[]",
       "Missing 'outbounds' array in sing-box JSON"},
      {"sing-box trailing garbage", formats::parse_singbox_json, R"({"outbounds":[]} x)",
       "Invalid JSON: "},
      {"sing-box no-break space", formats::parse_singbox_json, "\xC2\xA0{\"outbounds\":[]}",
       "Invalid JSON: "},
      {"sing-box deep nesting", formats::parse_singbox_json,
       R"({"outbounds":[)" + std::string(100000, '{'), "Invalid JSON: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing_support::expect_error_message(row.parse(row.text), row.message);
  }
}

TEST(SingboxTest, LaterKeysWinAndWrongKindsCountAsMissing) {
  const std::string document = R"({"outbounds":[{"type":"trojan","server":"a","server_port":1}],
    "outbounds":[
      {"type":"trojan","tag":"t","tag":7,"server":"b","server_port":2,"password":"p",
       "tls":{"server_name":"x","enabled":true},"tls":{"enabled":false}},
      {"type":"vless","server":"c","server_port":3,"server_port":"3"},
      {"type":"vless","server":"d","server_port":4,"uuid":"u",
       "transport":{"type":"ws","headers":{"Host":"h"}},"transport":[1]},
      {"type":"vmess","server":"e","server_port":5,"alter_id":1.0,"uuid":"u","uuid":null,
       "security":"zero","tls":{"utls":{"fingerprint":"f"},"utls":"none","reality":{"short_id":"s"}}},
      [], null, "x"
    ]})";
  auto servers = formats::parse_singbox_json(document);
  ASSERT_TRUE(servers) << servers.error().message;
  const std::vector<formats::ParsedServer> expected = {
      {.name = "", .address = "b", .port = 2, .protocol = "trojan", .tls = false, .password = "p"},
      {.name = "", .address = "d", .port = 4, .protocol = "vless", .uuid = "u"},
      {.name = "", .address = "e", .port = 5, .protocol = "vmess", .vmess_security = "zero"},
  };
  ASSERT_EQ(servers->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(servers->at(i), expected[i]);
  }

  auto replaced = formats::parse_singbox_json(R"({"outbounds":[],"outbounds":{}})");
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().message, "Missing 'outbounds' array in sing-box JSON");
  // The whole text is read before the structure is judged.
  auto broken_after = formats::parse_singbox_json(R"({"outbounds":[], "x": tru})");
  ASSERT_FALSE(broken_after);
  EXPECT_TRUE(broken_after.error().message.starts_with("Invalid JSON: "));
  auto broken_array = formats::parse_singbox_json(R"([1,])");
  ASSERT_FALSE(broken_array);
  EXPECT_TRUE(broken_array.error().message.starts_with("Invalid JSON: "));
}

TEST(ParseSubscriptionTest, EachKindThroughDetection) {
  struct Row {
    const char* name;
    std::string text;
    SubscriptionFormat format;
    std::size_t servers;
  };
  const std::vector<Row> rows = {
      {"link list", link_list(4), SubscriptionFormat::UrlList, 4},
      {"base64", b64(link_list(3)), SubscriptionFormat::Base64, 3},
      {"sing-box", fixture("singbox.json"), SubscriptionFormat::SingboxJson, 7},
      {"SIP008", fixture("sip008.json"), SubscriptionFormat::Sip008, 2},
      {"sing-box after a BOM", "\xEF\xBB\xBF" + singbox_document(2),
       SubscriptionFormat::SingboxJson, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(detect_format(row.text), row.format);
    auto result = parse_subscription(row.text, row.format);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->servers.size(), row.servers);
    EXPECT_EQ(result->dropped, 0u);
  }
}

TEST(ParseSubscriptionTest, WhiteSpaceDocumentIsEmptyForAnyKind) {
  for (auto format : {SubscriptionFormat::UrlList, SubscriptionFormat::Base64,
                      SubscriptionFormat::SingboxJson, SubscriptionFormat::Sip008}) {
    for (const char* text : {"", " \r\n", "\xE3\x80\x80", "\xEF\xBB\xBF\n"}) {
      auto result = parse_subscription(text, format);
      ASSERT_TRUE(result) << subscription::parser::format_text(format);
      EXPECT_TRUE(result->servers.empty());
      EXPECT_EQ(result->dropped, 0u);
    }
  }
}

TEST(ParseSubscriptionTest, ParserErrorsPassThrough) {
  auto result = parse_subscription("[1]", SubscriptionFormat::SingboxJson);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Missing 'outbounds' array in sing-box JSON");
  auto links = parse_subscription("trojan://@h:1", SubscriptionFormat::UrlList);
  ASSERT_FALSE(links);
  EXPECT_EQ(links.error().message, "Missing password in Trojan URL: trojan://@h:1");
}

TEST(ParseSubscriptionTest, KeepsTheFirstThousand) {
  struct Row {
    const char* name;
    std::string text;
    SubscriptionFormat format;
    std::size_t dropped;
  };
  const std::vector<Row> rows = {
      {"1,000 links", link_list(1000), SubscriptionFormat::UrlList, 0},
      {"1,001 links", link_list(1001), SubscriptionFormat::UrlList, 1},
      {"1,500 links in Base64", b64(link_list(1500)), SubscriptionFormat::Base64, 500},
      {"1,001 outbounds", singbox_document(1001), SubscriptionFormat::SingboxJson, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    base::log::CaptureSink sink;
    auto result = parse_subscription(row.text, row.format);
    ASSERT_TRUE(result) << result.error().message;
    ASSERT_EQ(result->servers.size(), 1000u);
    EXPECT_EQ(result->dropped, row.dropped);
    // Document order: the first thousand stay, the tail goes.
    EXPECT_EQ(result->servers.front().name,
              row.format == SubscriptionFormat::SingboxJson ? "t0" : "0");
    EXPECT_EQ(result->servers.back().name,
              row.format == SubscriptionFormat::SingboxJson ? "t999" : "999");
    const auto warnings = sink.messages(base::log::Level::Warn);
    if (row.dropped == 0) {
      EXPECT_TRUE(warnings.empty());
    } else {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0],
                "subscription truncated: kept=1000 dropped=" + std::to_string(row.dropped));
      EXPECT_EQ(sink.records()[0].target, "tessal_lib::subscription::parser");
    }
  }
}

}  // namespace
