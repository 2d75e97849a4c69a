/*
 * Checks how a subscription text is recognised, how it is turned into servers, and that doing both
 * in one reading changes nothing. Small builders make link lists, sing-box and SIP008 documents in
 * memory, and two fixture files supply richer JSON. The earlier tests call the format parsers and
 * parse_subscription with tables of inputs and pin names, counts and error texts. The later ones
 * treat detect_format followed by parse_subscription as the reference and compare detect_and_parse
 * with it, over chosen documents, truncated ones and random edits. An address rule that refuses
 * hosts beginning with "bad" is passed to both sides, so the refused and dropped counts are
 * compared too.
 */
#include "subscription/parser.h"

#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/log.h"
#include "subscription/sample_documents.h"
#include "testing/expect_error.h"

namespace {

namespace formats = subscription::formats;
using subscription::parser::detect_and_parse;
using subscription::parser::detect_format;
using subscription::parser::parse_subscription;
using subscription::parser::SubscriptionFormat;

// Returns the file's bytes as one string. The stream isn't checked: a file that can't be opened
// gives an empty string, which then fails the caller's check on the number of servers.
std::string fixture(const char* name) {
  // Binary mode keeps line endings and a possible BOM as they are on disk on every platform.
  std::ifstream in(std::string(TESSAL_SUBSCRIPTION_TESTDATA) + "/" + name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string b64(std::string_view text) { return base::base64::encode(text); }

// "trojan://pw-N@hN.example:443#N" for N in [0, count).
std::string link_list(int count) {
  // Each link ends in a newline, the last one too, so callers can append further lines. Names
  // count up from 0, which lets a test tell from a name where its server stood.
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += "trojan://pw-" + std::to_string(i) + "@h" + std::to_string(i) + ".example:443#" +
            std::to_string(i) + "\n";
  }
  return text;
}

// Gives `count` trojan outbounds tagged t0, t1 and so on. The text always ends in the two
// characters "]}", which singbox_with_tail cuts off again to append more entries.
std::string singbox_document(int count) {
  std::string text = R"({"outbounds":[)";
  for (int i = 0; i < count; ++i) {
    if (i > 0) text += ",";
    // The port wraps to stay in range: i = 0 gives 1, i = 59999 gives 60000 and i = 60000 gives 1
    // again.
    text += R"({"type":"trojan","tag":"t)" + std::to_string(i) + R"(","server":"h.example",)" +
            R"("server_port":)" + std::to_string(1 + i % 60000) + R"(,"password":"p"})";
  }
  return text + "]}";
}

// Reduces servers to their names in the order given, so one comparison shows both which servers
// were kept and that their order held.
std::vector<std::string> names(const std::vector<formats::ParsedServer>& servers) {
  std::vector<std::string> out;
  for (const auto& server : servers) out.push_back(server.name);
  return out;
}

// Runs detect_format over one table that covers the order of its checks: valid JSON first, then
// Base64 that decodes to text with "://", and a link list for the rest.
TEST(DetectFormatTest, RecognisesEachKind) {
  const std::string links = "vless://u@h:1#a\nss://" + b64("m:p") + "@h:2#b\n";
  // Breaks the Base64 text into lines of 76 characters ended by CRLF, the form MIME encoders give,
  // which the decoder has to join again.
  const std::string wrapped = [&] {
    std::string encoded = b64(link_list(5));
    std::string out;
    for (std::size_t i = 0; i < encoded.size(); i += 76) out += encoded.substr(i, 76) + "\r\n";
    return out;
  }();
  // These 17 bytes encode to 24 characters with one "=" at the end. Removing it leaves 23, a
  // length that is no multiple of four.
  std::string unpadded = b64("vless://u@h:1#ab\n");
  while (unpadded.ends_with('=')) unpadded.pop_back();
  // Guards the row itself: a text whose length is a multiple of three has no padding to strip, and
  // the unpadded case would then test nothing.
  ASSERT_NE(unpadded.size() % 4, 0u);

  struct Row {
    const char* name;
    std::string text;
    SubscriptionFormat format;
  };
  // With both keys "outbounds" wins, and valid JSON with neither key also counts as sing-box, so
  // that the sing-box parser reports the fault. Broken or too deeply nested JSON is no JSON for
  // detection; it goes on to the Base64 check and ends as a link list.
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

// Turns each kind into its stored text and back, which fails if two kinds share a text or one is
// left out of the search in format_from_text.
TEST(FormatTextTest, StoredTextsRoundTrip) {
  for (auto format : {SubscriptionFormat::UrlList, SubscriptionFormat::Base64,
                      SubscriptionFormat::SingboxJson, SubscriptionFormat::Sip008}) {
    EXPECT_EQ(subscription::parser::format_from_text(subscription::parser::format_text(format)),
              format);
  }
  // The round trip would still pass if a text were changed, yet subscriptions already stored under
  // the old word would no longer be recognised. So one literal is pinned here.
  EXPECT_EQ(subscription::parser::format_text(SubscriptionFormat::SingboxJson), "singbox-json");
  EXPECT_EQ(subscription::parser::format_from_text("auto"), std::nullopt);
}

// Feeds the same lines with LF, with CRLF and after a BOM, and expects the same answer each time.
TEST(UrlListTest, LinesCommentsAndLineEndings) {
  // The first link has spaces around it and a "+" in its name, which is read as a space: "A+B"
  // becomes "A B". The indented comment shows that a line is trimmed before its "#" is looked for.
  const std::string lf =
      "# comment\n\n  vless://u@h:1#A+B  \nVLESS://u@h:2\nhttp://x\n"
      "  # indented comment\nhy2://p@h:3#C\n";
  std::string crlf;
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);

  for (const std::string& text : {lf, crlf, "\xEF\xBB\xBF" + lf}) {
    // Starts at 99 so that the parser has to set the count. One that left it alone would give 99,
    // and one that added to it 101.
    std::size_t unread = 99;
    auto servers = formats::parse_url_list(text, &unread);
    ASSERT_TRUE(servers) << servers.error().message;
    EXPECT_EQ(names(*servers), (std::vector<std::string>{"A B", "C"}));
    // "VLESS://" (schemes are matched as written) and "http://x".
    EXPECT_EQ(unread, 2u);
  }

  // A carriage return alone ends no line, so the second link becomes part of the first one's name
  // instead of a server of its own.
  auto cr_only = formats::parse_url_list("vless://u@h:1#A\rvless://u@h:2#B");
  ASSERT_TRUE(cr_only);
  ASSERT_EQ(cr_only->size(), 1u);  // one line; the name swallows the rest
  EXPECT_EQ(cr_only->front().port, 1);

  // A list with nothing to read is a success with no servers. Blank lines and comments are not
  // counted as unread, so the count is 0 for both texts.
  for (const char* empty : {"", "# only\n\n   \n"}) {
    std::size_t unread = 99;
    auto servers = formats::parse_url_list(empty, &unread);
    ASSERT_TRUE(servers);
    EXPECT_TRUE(servers->empty());
    EXPECT_EQ(unread, 0u);
  }
}

// Checks that parse_subscription passes the parser's unread count on, for a plain list and for the
// same list in Base64.
TEST(ParseSubscriptionTest, CountsTheUnreadLinesOfLinkLists) {
  // Two lines count as unread: "not a link", and "vmess:/broken", which has one slash where the
  // scheme needs two. The blank line and the note don't count.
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
  // JSON documents have no lines to count, so keep_first is called without a count and reports 0.
  auto json =
      subscription::parser::parse_subscription(R"({"servers":[]})", SubscriptionFormat::Sip008);
  ASSERT_TRUE(json);
  EXPECT_EQ(json->unread, 0u);
}

// A line of an unknown scheme is skipped, but a known scheme with a broken link is an error. Here
// the third line fails the whole list, although two good links stand before it and one after it.
TEST(UrlListTest, FirstFailingLineFailsTheDocument) {
  auto result = formats::parse_url_list("vless://u@h:1\ntrojan://p@h:2\nss://\nvless://u@h:3\n");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "SS legacy: missing method:password separator");
}

// The same three links must come out however the Base64 text is laid out.
TEST(Base64ListTest, DecodesPaddedUnpaddedAndWrapped) {
  const std::string links = link_list(3);
  std::string unpadded = b64(links);
  while (unpadded.ends_with('=')) unpadded.pop_back();
  std::string wrapped;
  const std::string encoded = b64(links);
  for (std::size_t i = 0; i < encoded.size(); i += 76) wrapped += encoded.substr(i, 76) + "\r\n";

  // A BOM may stand in front of the encoded text or at the start of the decoded one. The last two
  // entries cover one place each, so both the outer and the inner text need theirs dropped.
  for (const std::string& text : {encoded, unpadded, wrapped, " \t" + wrapped + "\n\n",
                                  "\xEF\xBB\xBF" + encoded, b64("\xEF\xBB\xBF" + links)}) {
    auto servers = formats::parse_base64_list(text);
    ASSERT_TRUE(servers) << servers.error().message;
    EXPECT_EQ(names(*servers), (std::vector<std::string>{"0", "1", "2"}));
  }
}

// One row for each stage that can fail: decoding the symbols, checking the decoded bytes as UTF-8,
// and parsing the links inside. In "ab$d" the "$" is ASCII 36 and stands at offset 2, counted from
// zero.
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
    // Compares only the start, because the UTF-8 message goes on after the colon with detail that
    // this test does not pin.
    EXPECT_TRUE(result.error().message.starts_with(row.message)) << result.error().message;
  }
}

TEST(Base64ListTest, SizeLimitOnDecodedBytes) {
  // Comment lines only: the bound is what matters, not the content.
  auto document = [](std::size_t bytes) {
    std::string text(bytes, '#');
    // A newline at every thousandth byte splits the text into lines that each begin with "#", so
    // the parser sees nothing but comments and a success has to be an empty list.
    for (std::size_t i = 1000; i < bytes; i += 1000) text[i] = '\n';
    return b64(text);
  };
  // The limit itself is already too large: one byte below it passes, and exactly
  // MAX_BASE64_DECODED_BYTES fails. detect_and_parse makes the same comparison with its own >=, so
  // the two have to change together.
  auto largest = formats::parse_base64_list(document(formats::MAX_BASE64_DECODED_BYTES - 1));
  ASSERT_TRUE(largest) << largest.error().message;
  EXPECT_TRUE(largest->empty());
  auto too_large = formats::parse_base64_list(document(formats::MAX_BASE64_DECODED_BYTES));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().message, "base64 expansion exceeds size limit");
}

// Expects two servers from the fixture. The second has no name, password or method and is still
// kept: a usable address and port are enough, and the name is then empty.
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
  // In document order. A field that is not named here keeps its ParsedServer default, so the
  // comparison also fails when the parser sets something the outbound does not give. The last
  // vmess entry, for one, must come out without an alter_id.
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
  // Stops the test on a wrong count, since at(i) below would throw if fewer servers came back.
  ASSERT_EQ(servers->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(servers->at(i), expected[i]);
  }
}

TEST(JsonDocumentTest, Errors) {
  using Parse =
      Result<std::vector<formats::ParsedServer>> (*)(std::string_view, formats::KeptServers*);
  // Both JSON parsers have the same signature, so a function pointer in each row lets one table
  // cover them. They are called with a null KeptServers, that is with neither a cap nor an address
  // rule.
  struct Row {
    const char* name;
    Parse parse;
    std::string text;
    std::string message;
  };
  // The rows with 100,000 open brackets must end in an error and not exhaust the stack. The
  // no-break space is one that detection trims and this parser refuses, which is why
  // detect_and_parse falls back to the two steps for such a text.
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
    testing_support::expect_error_message(row.parse(row.text, nullptr), row.message);
  }
}

// Pins two rules of the sing-box reader: of a repeated key the last value counts, even when it is
// of the wrong kind, and a value of the wrong kind is treated as if the key were not there.
TEST(SingboxTest, LaterKeysWinAndWrongKindsCountAsMissing) {
  // The second "outbounds" replaces the first, so address "a" is gone. Address "c" ends with the
  // text "3" as its port and gives no server. The last three entries are no usable objects and are
  // passed over without an error.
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
  // For "b" the number 7 replaces the tag, so the name is empty, and the second "tls" replaces the
  // first whole, so server_name "x" is lost. For "d" the array replaces the transport. For "e" the
  // alter_id 1.0 is no integer and the null uuid clears "u".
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

  // The last value counts before its kind is judged: an object after a valid list makes the list
  // missing, and the parser does not fall back to the earlier one.
  auto replaced = formats::parse_singbox_json(R"({"outbounds":[],"outbounds":{}})");
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().message, "Missing 'outbounds' array in sing-box JSON");
  // The whole text is read before the structure is judged.
  auto broken_after = formats::parse_singbox_json(R"({"outbounds":[], "x": tru})");
  ASSERT_FALSE(broken_after);
  EXPECT_TRUE(broken_after.error().message.starts_with("Invalid JSON: "));
  // A well-formed top-level array would be reported as lacking 'outbounds'. The stray comma makes
  // it invalid JSON, and that fault is the one reported.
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
    // Parsing below uses the format detection is expected to give, so a wrong detection stops the
    // test here and is not mistaken for a parser fault.
    ASSERT_EQ(detect_format(row.text), row.format);
    auto result = parse_subscription(row.text, row.format);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->servers.size(), row.servers);
    EXPECT_EQ(result->dropped, 0u);
  }
}

// parse_subscription answers a blank text before it looks at the format. Without that early return
// the JSON parsers would be given a text that holds no value.
TEST(ParseSubscriptionTest, WhiteSpaceDocumentIsEmptyForAnyKind) {
  for (auto format : {SubscriptionFormat::UrlList, SubscriptionFormat::Base64,
                      SubscriptionFormat::SingboxJson, SubscriptionFormat::Sip008}) {
    // Covers more than ASCII: the third text is U+3000, the ideographic space, and the fourth has
    // a BOM, which has to be stripped before the rest can be seen to be blank.
    for (const char* text : {"", " \r\n", "\xE3\x80\x80", "\xEF\xBB\xBF\n"}) {
      auto result = parse_subscription(text, format);
      ASSERT_TRUE(result) << subscription::parser::format_text(format);
      EXPECT_TRUE(result->servers.empty());
      EXPECT_EQ(result->dropped, 0u);
    }
  }
}

// The message must come back word for word, with nothing put before it. "[1]" is valid JSON that
// detection calls sing-box, so the complaint is about 'outbounds'.
TEST(ParseSubscriptionTest, ParserErrorsPassThrough) {
  auto result = parse_subscription("[1]", SubscriptionFormat::SingboxJson);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Missing 'outbounds' array in sing-box JSON");
  auto links = parse_subscription("trojan://@h:1", SubscriptionFormat::UrlList);
  ASSERT_FALSE(links);
  EXPECT_EQ(links.error().message, "Missing password in Trojan URL: trojan://@h:1");
}

// Tries the cap of 1,000 at its edge and beyond: 1,000 links fit with nothing dropped, 1,001 lose
// one and 1,500 lose 500.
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
    // Made anew for each row, so that the warning of one truncated row is not counted for the
    // next.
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
    // A list of exactly 1,000 is complete and must log nothing; a truncated one logs a single
    // warning, however many servers it loses.
    if (row.dropped == 0) {
      EXPECT_TRUE(warnings.empty());
    } else {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0],
                "subscription truncated: kept=1000 dropped=" + std::to_string(row.dropped));
      EXPECT_EQ(sink.records()[0].target, "tessal_lib::subscription::parser");
    }
  }
  // Links past the thousandth are not kept but still read: a bad one fails the document.
  const std::string late_fault = link_list(1500) + "\ntrojan://@h:1\n";
  for (const auto& result : {parse_subscription(late_fault, SubscriptionFormat::UrlList),
                             parse_subscription(b64(late_fault), SubscriptionFormat::Base64)}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Missing password in Trojan URL: trojan://@h:1");
  }
  // detect_and_parse decodes Base64 itself and hands the links straight to parse_url_list, so this
  // path needs its own check that links past the cap are still read.
  auto detected = detect_and_parse(b64(late_fault));
  ASSERT_FALSE(detected);
  EXPECT_EQ(detected.error().message, "Missing password in Trojan URL: trojan://@h:1");
}

// A caller's address rule: refuses an address that begins with "bad".
std::optional<Error> refuse_bad(std::string_view address) {
  // Returning nothing accepts the address. The message of a returned Error is what the result
  // later shows as the first reason for a refusal.
  if (!address.starts_with("bad")) return std::nullopt;
  return Error{"refused " + std::string(address)};
}

// A document together with the kind that detection must find for it; the name labels the trace
// when a check fails.
struct KindOfDocument {
  const char* name;
  SubscriptionFormat format;
  std::string text;
};

// Trojan (Shadowsocks for SIP008) servers at `hosts`, named "n0", "n1"...,
// in every kind of document; the JSON ones also with a "-0" that the fast
// reader leaves to the usual one.
std::vector<KindOfDocument> every_kind(const std::vector<std::string>& hosts) {
  std::string links;
  std::string sip008 = R"({"servers":[)";
  std::string singbox = R"({"outbounds":[)";
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    const std::string name = "n" + std::to_string(i);
    links += "trojan://p@" + hosts[i] + ":443#" + name + "\n";
    if (i > 0) sip008 += ",";
    sip008 += R"({"server":")" + hosts[i] + R"(","server_port":8388,"remarks":")" + name +
              R"(","method":"aes-256-gcm","password":"p"})";
    if (i > 0) singbox += ",";
    singbox += R"({"type":"trojan","tag":")" + name + R"(","server":")" + hosts[i] +
               R"(","server_port":443,"password":"p"})";
  }
  // Only the list is closed here. The object stays open so that the last two documents can add one
  // more member, "x", before their closing brace.
  sip008 += "]";
  singbox += "]";
  return {
      {"link list", SubscriptionFormat::UrlList, links},
      {"Base64 list", SubscriptionFormat::Base64, b64(links)},
      {"SIP008", SubscriptionFormat::Sip008, sip008 + "}"},
      {"sing-box", SubscriptionFormat::SingboxJson, singbox + "}"},
      {"SIP008, usual reader", SubscriptionFormat::Sip008, sip008 + R"(,"x":-0})"},
      {"sing-box, usual reader", SubscriptionFormat::SingboxJson, singbox + R"(,"x":-0})"},
  };
}

// Servers the caller's rule refuses take no place under the cap: the first
// thousand usable ones are kept, only usable ones past them are dropped, and
// a refused one counts as refused wherever it stands.
TEST(ParseSubscriptionTest, RefusedServersTakeNoPlaceUnderTheCap) {
  // One arrangement of refused servers: how many there are in all, and which of them, by index,
  // get a host that the rule refuses.
  struct Shape {
    const char* name;
    std::size_t servers;
    bool (*bad)(std::size_t server);
  };
  // In the first shape 214 of 1,500 are refused, which leaves 1,286 usable: 1,000 kept and 286
  // dropped. The second keeps 1,000, refuses 20 and drops none. The third refuses 5 of 1,005, so
  // servers after the thousandth line fill the cap exactly. The last keeps nothing and still
  // succeeds.
  const Shape shapes[] = {
      {"refused among the first thousand and past them", 1500,
       [](std::size_t i) { return i % 7 == 3; }},
      {"refused past the thousandth only", 1020, [](std::size_t i) { return i >= 1000; }},
      {"a thousand usable with refused among them", 1005,
       [](std::size_t i) { return i % 200 == 50; }},
      {"refused only", 3, [](std::size_t) { return true; }},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    std::vector<std::string> hosts;
    std::vector<std::string> usable;
    formats::RefusedServers refused;
    for (std::size_t i = 0; i < shape.servers; ++i) {
      const std::string n = std::to_string(i);
      hosts.push_back((shape.bad(i) ? "bad" : "h") + n + ".example");
      if (!shape.bad(i)) {
        // The post-increment counts each refused server and is zero only for the first, whose name
        // and reason are the ones reported. For the first shape these are "n3" and "refused
        // bad3.example".
        usable.push_back("n" + n);
      } else if (refused.count++ == 0) {
        refused.first_name = "n" + n;
        refused.first_reason = "refused " + hosts.back();
      }
    }
    // The expected numbers come from the list of usable servers alone, so a refused server that
    // took a place under the cap would show up in the names and in the dropped count.
    const std::size_t kept = std::min<std::size_t>(usable.size(), 1000);
    const std::size_t dropped = usable.size() - kept;
    usable.resize(kept);
    for (const KindOfDocument& kind : every_kind(hosts)) {
      SCOPED_TRACE(kind.name);
      base::log::CaptureSink sink;
      auto parsed = parse_subscription(kind.text, kind.format, refuse_bad);
      ASSERT_TRUE(parsed) << parsed.error().message;
      EXPECT_EQ(names(parsed->servers), usable);
      EXPECT_EQ(parsed->dropped, dropped);
      EXPECT_EQ(parsed->refused, refused);
      EXPECT_EQ(parsed->unread, 0u);
      const std::vector<std::string> truncated = {"subscription truncated: kept=1000 dropped=" +
                                                  std::to_string(dropped)};
      // Refusals alone log no warning; only usable servers left out do.
      EXPECT_EQ(sink.messages(base::log::Level::Warn),
                dropped > 0 ? truncated : std::vector<std::string>{});

      // Comes after the check of the sink, because this second reading logs a truncation warning
      // of its own.
      auto detected = detect_and_parse(kind.text, refuse_bad);
      ASSERT_TRUE(detected) << detected.error().message;
      EXPECT_EQ(detected->format, kind.format);
      EXPECT_EQ(detected->parsed.servers, parsed->servers);
      EXPECT_EQ(detected->parsed.dropped, dropped);
      EXPECT_EQ(detected->parsed.refused, refused);
    }
  }
}

// ---------------------------------------------------------------------------
// detect_and_parse reads the text once; its answer, errors and their positions
// included, is the one of detection followed by parsing.

void expect_same_reading(std::string_view text, formats::AddressRule refuse) {
  // Shows the start of the text with unprintable bytes escaped. The limit of 300 bytes keeps a
  // failure with a large document readable.
  SCOPED_TRACE(::testing::PrintToString(std::string(text.substr(0, 300))));
  SCOPED_TRACE(refuse != nullptr ? "with an address rule" : "without an address rule");
  // The two separate steps are the reference; detect_and_parse has to agree with them, whatever
  // they answer.
  const SubscriptionFormat format = detect_format(text);
  auto two_steps = parse_subscription(text, format, refuse);
  auto one_pass = detect_and_parse(text, refuse);
  // Has to stop here on a difference, since the lines below read either both errors or both
  // values. The message printed is that of the side that failed.
  ASSERT_EQ(one_pass.has_value(), two_steps.has_value())
      << (two_steps ? one_pass.error().message : two_steps.error().message);
  // When both fail only the message can be compared. It carries any position in the text, so a
  // reading that fails at another place is noticed.
  if (!two_steps) {
    EXPECT_EQ(one_pass.error().message, two_steps.error().message);
    return;
  }
  EXPECT_EQ(one_pass->format, format);
  EXPECT_EQ(one_pass->parsed.servers, two_steps->servers);
  EXPECT_EQ(one_pass->parsed.dropped, two_steps->dropped);
  EXPECT_EQ(one_pass->parsed.unread, two_steps->unread);
  EXPECT_EQ(one_pass->parsed.refused, two_steps->refused);
}

// Without and with an address rule.
void expect_same_as_two_steps(std::string_view text) {
  expect_same_reading(text, nullptr);
  expect_same_reading(text, refuse_bad);
}

// Puts `inner` inside `depth` arrays: nested(2, "1") is "[[1]]". Inside mixed_outbounds the value
// already stands three levels deep, so nested(125, "1") there reaches the same depth as
// nested(128, "0") alone.
std::string nested(int depth, std::string_view inner) {
  return std::string(static_cast<std::size_t>(depth), '[') + std::string(inner) +
         std::string(static_cast<std::size_t>(depth), ']');
}

// One outbound of each kind that gives a server, with `extra` members in the
// vmess outbound.
std::string mixed_outbounds(std::string_view extra) {
  // `extra` is pasted in after the last vmess member, so it has to begin with a comma, and a key
  // it repeats, such as alter_id or tag, replaces the earlier value. A lone "," makes the document
  // malformed. The closing "direct" outbound gives no server.
  return std::string(R"({"outbounds":[
    {"type":"vless","tag":"a","server":"h1","server_port":1,"uuid":"u","flow":"f",
     "tls":{"enabled":true,"server_name":"s","utls":{"fingerprint":"chrome"},
            "reality":{"public_key":"k","short_id":"i"}},
     "transport":{"type":"ws","path":"/p","headers":{"Host":"x"}}},
    {"type":"vmess","tag":"b","server":"h2","server_port":2,"uuid":"u","alter_id":3,
     "security":"auto")") +
         std::string(extra) + R"(},
    {"type":"trojan","tag":"c","server":"h3","server_port":3,"password":"p",
     "transport":{"type":"grpc","service_name":"g"}},
    {"type":"shadowsocks","tag":"d","server":"h4","server_port":4,"method":"m","password":"p"},
    {"type":"hysteria2","tag":"e","server":"h5","server_port":5,"password":"p",
     "obfs":{"type":"salamander","password":"o"},"tls":{"enabled":true}},
    {"type":"tuic","tag":"f","server":"h6","server_port":6,"uuid":"u","password":"p",
     "congestion_control":"bbr"},
    {"type":"direct","tag":"direct"}]})";
}

// Mixes plain entries with an empty address, a port above 65535, an entry that is no object, and a
// server whose address is given twice.
const std::string SIP008 =
    R"({"version":1,"servers":[{"id":"1","remarks":"r","server":"h","server_port":8388,)"
    R"("password":"p","method":"aes-256-gcm"},{"server":"","server_port":1},)"
    R"({"server":"h2","server_port":70000},5,{"server":"h3","server_port":3,"server":"h4"}]})";

// `count` servers, then entries past the thousandth that give none (or give
// one only through a later key), as the kept count must tell them apart.
std::string singbox_with_tail(int count) {
  std::string text = singbox_document(count);
  // Removes the closing "]}" so that the list can go on; the added text begins with a comma, so
  // `count` must be at least 1.
  text.resize(text.size() - 2);
  // Two of these entries become usable through a later key: the trojan at port 7 and the
  // shadowsocks at port 8. With 999 servers before them there are 1,001 usable ones, so one is
  // dropped.
  return text + R"(,{"type":"direct","tag":"d"},{"type":"vless","server":"","server_port":1},)"
                R"({"type":"vless","server":"h","server_port":0},{"type":"vmess","server":"h"},)"
                R"({"type":"tuic","server":5,"server_port":1},{"type":"hysteria2","server":"h",)"
                R"("server_port":1,"server_port":"2"},{"type":"trojan","server":"","server":"h",)"
                R"("server_port":7},{"type":"block","type":"shadowsocks","server":"h",)"
                R"("server_port":8},7,null,{"type":"vless","server":"h","server_port":70000}]})";
}

std::string sip008_with_tail(int count) {
  std::string text = R"({"servers":[)";
  for (int i = 0; i < count; ++i) {
    // Each entry ends with its comma because the tail always follows, so this builder also works
    // for a count of 0.
    text += R"({"server":"h)" + std::to_string(i) + R"(","server_port":)" + std::to_string(1 + i) +
            R"(,"remarks":"r","method":"m","password":"p"},)";
  }
  return text + R"({"server":""},{"server":"h","server_port":0},{"server_port":1},5,)"
                R"({"server":"h","server_port":1,"server_port":"1"},)"
                R"({"server":"","server":"h","server_port":2}]})";
}

TEST(DetectAndParseTest, MatchesDetectionThenParsing) {
  const std::string documents[] = {
      // Well-formed documents, which the fast reader takes.
      mixed_outbounds(""),
      singbox_document(1001),
      singbox_with_tail(999),
      singbox_with_tail(1000),
      singbox_with_tail(1001),
      sip008_with_tail(999),
      sip008_with_tail(1000),
      sip008_with_tail(1001),
      SIP008,
      // Servers the rule refuses: a later member or key counts, and an entry
      // that gives no server is not refused.
      R"({"outbounds":[{"type":"trojan","server":"bad","server_port":1}],)"
      R"("outbounds":[{"type":"trojan","server":"h","server_port":1}]})",
      R"({"outbounds":[{"type":"trojan","server":"h","server_port":1}],)"
      R"("outbounds":[{"type":"trojan","server":"bad","server_port":1}]})",
      R"({"outbounds":[{"type":"trojan","server":"bad","server_port":1}],"outbounds":5})",
      R"({"outbounds":[{"type":"direct","server":"bad","server_port":1},)"
      R"({"type":"vless","server":"bad","server_port":0},)"
      R"({"type":"trojan","server":"bad","server":"h","server_port":1},)"
      R"({"type":"trojan","tag":"t","server":"h","server":"bad","server_port":2}]})",
      R"({"servers":[{"server":"bad","server_port":1}],"servers":[{"server":"h","server_port":1}]})",
      R"({"servers":[{"server":"bad","server":"h","server_port":1},)"
      R"({"remarks":"r","server":"h","server":"bad","server_port":2},)"
      R"({"server":"bad","server_port":0},{"remarks":5,"server":"bad","server_port":3}]})",
      R"({"servers":[],"outbounds":[]})",
      R"({"servers":5})",
      R"({"outbounds":{"type":"vless"}})",
      R"({"outbounds":[{"type":"vless","server":"h","server_port":1,"uuid":"u"}],"outbounds":5})",
      R"({"outbounds":[1,"x",null,[],{"type":5,"server":"h","server_port":1}]})",
      "[1,2]",
      "{}",
      " \r\n\t" + mixed_outbounds("") + "\n",
      "\xEF\xBB\xBF" + SIP008,
      // Values the two readers could read differently.
      mixed_outbounds(R"(,"alter_id":-0)"),
      mixed_outbounds(R"(,"alter_id": -0 )"),
      mixed_outbounds(R"(,"alter_id":0)"),
      mixed_outbounds(R"(,"alter_id":-0.0)"),
      mixed_outbounds(R"(,"alter_id":4294967296)"),
      mixed_outbounds(R"(,"alter_id":18446744073709551615)"),
      mixed_outbounds(R"(,"alter_id":18446744073709551616)"),
      mixed_outbounds(R"(,"alter_id":1e400)"),
      mixed_outbounds(R"(,"alter_id":1e-400)"),
      mixed_outbounds(R"(,"extra":-1e-400)"),
      mixed_outbounds(R"(,"alter_id":1.0)"),
      mixed_outbounds(R"(,"alter_id":-1)"),
      mixed_outbounds(R"(,"tag":"\ud83d\ude00 \u00e9 \/ \n")"),
      mixed_outbounds(R"(,"tag":"\ud800")"),
      mixed_outbounds(R"(,"tag":"\udc00x")"),
      mixed_outbounds(R"(,"tag":"\ud800\u0041")"),
      mixed_outbounds(",\"tag\":\"\xFF\""),
      mixed_outbounds(",\"tag\":\"\xC3\""),
      mixed_outbounds(",\"\xFF\":1"),
      mixed_outbounds(",\"tag\":\"a\x01\""),
      mixed_outbounds(R"(,"tag":"\x")"),
      mixed_outbounds(R"(,"\u0074ag":"escaped key")"),
      mixed_outbounds(R"(,"deep":)" + nested(60, "1")),
      mixed_outbounds(R"(,"deep":)" + nested(124, "1")),
      mixed_outbounds(R"(,"deep":)" + nested(125, "1")),
      nested(128, "0"),
      nested(129, "0"),
      // Malformed documents: the usual reader names the fault.
      mixed_outbounds("") + " x",
      mixed_outbounds(","),
      R"({"outbounds":[},)",
      R"({"outbounds":[01]})",
      R"({"outbounds":[1.]})",
      R"({"outbounds":[tru]})",
      R"({"outbounds":[NaN]})",
      "{\"outbounds\":[]}\x00",
      // White space that detection trims and the parser does not.
      "\xC2\xA0" + mixed_outbounds(""),
      mixed_outbounds("") + "\f",
      "\v" + SIP008,
      // Base64 lists and link lists.
      b64(link_list(3)),
      b64(link_list(1500)),
      "  " + b64(link_list(3)) + "\r\n",
      "\xC2\xA0" + b64(link_list(3)),
      " \xEF\xBB\xBF" + b64(link_list(3)),
      "\xEF\xBB\xBF" + b64(link_list(3)),
      b64("no links here"),
      b64("trojan://p@h:1\n\xFF"),
      b64("trojan://@h:1"),
      link_list(3),
      "trojan://@h:1\n",
      "vless://u@h:70000#x",
      "",
      " \n ",
  };
  for (const std::string& document : documents) expect_same_as_two_steps(document);
  // Refused servers about the cap, in every kind of document.
  std::vector<std::string> hosts;
  // Four of the 1,005 hosts are refused, which leaves 1,001 usable. Host 1002 is the thousandth of
  // them and host 1004 the one dropped, so 1001 is refused before the cap is full and 1003 after
  // it.
  for (std::size_t i = 0; i < 1005; ++i) {
    const bool bad = i == 3 || i == 999 || i == 1001 || i == 1003;
    hosts.push_back((bad ? "bad" : "h") + std::to_string(i));
  }
  for (const KindOfDocument& kind : every_kind(hosts)) expect_same_as_two_steps(kind.text);

  // Every cut of a document ends it somewhere new.
  const std::string whole = mixed_outbounds("");
  // A document cut short is unfinished JSON, which detection takes for a link list. The fast
  // reader must then refuse it and not return the servers it had read up to the cut.
  for (std::size_t cut = 0; cut < whole.size(); ++cut)
    expect_same_as_two_steps(whole.substr(0, cut));
}

// A TUIC outbound's application protocols, a list or one text, kept joined
// by both readers; entries that are not texts count as missing.
TEST(SingboxJsonTest, KeepsTuicAlpnInBothReaders) {
  struct Row {
    const char* tls;
    std::optional<std::string> alpn;
  };
  // An empty text and a number inside the list are left out of the joined value. A second "alpn"
  // replaces the first and is not added to it. An empty list gives no value at all, not an empty
  // text.
  const Row rows[] = {
      {R"({"enabled":true,"alpn":["h3"]})", "h3"},
      {R"({"alpn":["h3","","spdy/3.1",5]})", "h3,spdy/3.1"},
      {R"({"alpn":"h3"})", "h3"},
      {R"({"alpn":["h2"],"alpn":["h3"]})", "h3"},
      {R"({"alpn":5})", std::nullopt},
      {R"({"alpn":[]})", std::nullopt},
      {R"({"enabled":true})", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.tls);
    const std::string text =
        std::string(R"({"outbounds":[{"type":"tuic","server":"h","server_port":1,"uuid":"u",)") +
        R"("tls":)" + row.tls + "}]}";
    auto usual = formats::parse_singbox_json(text);
    ASSERT_TRUE(usual) << usual.error().message;
    ASSERT_EQ(usual->size(), 1u);
    EXPECT_EQ(usual->front().alpn, row.alpn);
    // Called directly, because detect_and_parse would fall back to the usual reader if this one
    // refused the text, and the test would then compare that reader with itself.
    auto fast = formats::read_json_document_fast(text);
    ASSERT_TRUE(fast);
    ASSERT_TRUE(fast->servers);
    ASSERT_EQ(fast->servers->size(), 1u);
    EXPECT_EQ(fast->servers->front().alpn, row.alpn);
  }
}

// Holds the documents that the benchmark times to the same comparison, so its figures belong to a
// reading with the right answer. At 10,000 servers 9,000 are past the cap.
TEST(DetectAndParseTest, BenchmarkDocumentsMatchDetectionThenParsing) {
  namespace samples = subscription::sample_documents;
  for (int servers : {1000, 10000}) {
    SCOPED_TRACE(servers);
    // Their addresses are all usable.
    expect_same_reading(samples::base64_document(servers), nullptr);
    expect_same_reading(samples::singbox_document(servers), nullptr);
    expect_same_reading(samples::sip008_document(servers), nullptr);
  }
}

// Asks the fast reader itself whether it takes a text. The comparison tests can't show this: if it
// refused everything, detect_and_parse would still answer correctly by way of the two steps, only
// slower.
TEST(DetectAndParseTest, TakesWellFormedJsonInOneReading) {
  EXPECT_TRUE(formats::read_json_document_fast(mixed_outbounds("")));
  EXPECT_TRUE(formats::read_json_document_fast(SIP008));
  // Where the two readers could differ, the fast one leaves the text.
  EXPECT_FALSE(formats::read_json_document_fast(mixed_outbounds(R"(,"alter_id":-0)")));
  EXPECT_FALSE(formats::read_json_document_fast(mixed_outbounds(R"(,"deep":)" + nested(70, "1"))));
  EXPECT_FALSE(formats::read_json_document_fast(mixed_outbounds("") + " x"));
  // A "-0" wherever it stands against the blocks of the search.
  for (std::size_t pad = 0; pad < 40; ++pad) {
    // Each round makes the tag one dash longer and so moves the "-0" after it by one byte. The
    // dashes also give the search many starts that are not followed by a zero.
    const std::string tag(pad, '-');
    EXPECT_FALSE(formats::read_json_document_fast(R"({"tag":")" + tag + R"(","a":-0})")) << pad;
    EXPECT_FALSE(formats::read_json_document_fast(R"({"tag":")" + tag + R"(","a":[-0]})")) << pad;
    // Here the text is to be taken: its first "0" stands inside a string, after a dash when the
    // tag has one, and -0.5 begins with "-0" but is not a negative zero.
    EXPECT_TRUE(formats::read_json_document_fast(R"({"tag":")" + tag + R"(0","a":-0.5})")) << pad;
  }
}

// Makes small random edits to valid documents and compares the two ways of reading each result,
// which reaches malformed texts that the tables above do not list.
TEST(DetectAndParseTest, MutatedDocumentsMatchDetectionThenParsing) {
  const std::string seeds[] = {
      mixed_outbounds(""),
      SIP008,
      b64(link_list(4)),
      "vless://u@h:1?security=tls#a\ntrojan://p@h:2#b\n",
      "trojan://p@bad:1#a\nvless://u@h:2#b\n",
      R"({"outbounds":[{"type":"trojan","tag":"a","server":"bad1","server_port":1},)"
      R"({"type":"trojan","tag":"b","server":"h","server_port":2}]})",
  };
  // Characters with a meaning in JSON, Base64 or links, so that many edits change the structure
  // and not just a name. The last three bytes can form a no-break space or break the UTF-8.
  const std::string alphabet = "{}[]:,\"\\-0123456789.eE+ \n\ttrufalsn/@#?=&%\xC2\xA0\xFF";
  // The seed is constant and the standard defines this generator's output exactly, so each run
  // tries the same edits and a failure can be repeated.
  std::mt19937 random(26);
  for (int round = 0; round < 4000; ++round) {
    std::string text = seeds[random() % std::size(seeds)];
    const int edits = 1 + static_cast<int>(random() % 3);
    for (int e = 0; e < edits; ++e) {
      // May equal the size. An insertion there appends, while overwriting and erasing have no
      // character to act on and leave the text as it is.
      const std::size_t at = random() % (text.size() + 1);
      const char c = alphabet[random() % alphabet.size()];
      switch (random() % 3) {
        case 0:
          if (at < text.size()) text[at] = c;
          break;
        case 1:
          text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c);
          break;
        default:
          if (at < text.size()) text.erase(at, 1);
      }
    }
    expect_same_as_two_steps(text);
    // A failed ASSERT inside the helper leaves only the helper. The loop therefore looks for a
    // failure itself and stops at the first text that differs, so the report is not buried under
    // later rounds.
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
