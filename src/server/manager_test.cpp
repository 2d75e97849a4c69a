#include "server/manager.h"

#include <regex>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.h"

namespace {

using server::Server;
using server::manager::parse_link;

const std::regex UUID_V4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
const std::regex RFC3339_UTC(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");

// The bookkeeping fields of a freshly pasted server, checked and then blanked
// so that the rest compares field by field.
Server link_fields(Server server) {
  EXPECT_TRUE(std::regex_match(server.id, UUID_V4)) << server.id;
  EXPECT_TRUE(std::regex_match(server.added_at, RFC3339_UTC)) << server.added_at;
  EXPECT_EQ(server.status, "available");
  EXPECT_EQ(server.subscription_id, std::nullopt);
  EXPECT_EQ(server.ping, std::nullopt);
  EXPECT_EQ(server.url_test_latency, std::nullopt);
  EXPECT_FALSE(server.favorite);
  server.id.clear();
  server.added_at.clear();
  server.status.clear();
  return server;
}

TEST(ParseLinkTest, EverySchemeBecomesAServer) {
  struct Row {
    const char* name;
    std::string link;
    Server expected;
  };
  const std::vector<Row> rows = {
      {"vless keeps + in the name, surrounding white space trimmed",
       " \r\n vless://id-1@[2001:db8::1]:443?security=tls&type=grpc&serviceName=s#My+Server%21\n",
       {.name = "My+Server!",
        .address = "[2001:db8::1]",
        .port = 443,
        .protocol = "vless",
        .uuid = "id-1",
        .tls = true,
        .transport_type = "grpc",
        .grpc_service_name = "s"}},
      {"vless without name",
       "vless://id@h:1#",
       {.name = "h", .address = "h", .port = 1, .protocol = "vless", .uuid = "id", .tls = false}},
      {"vmess",
       "vmess://" + base::base64::encode(R"({"add":"v","port":"80","id":"u","aid":1})"),
       {.name = "v",
        .address = "v",
        .port = 80,
        .protocol = "vmess",
        .uuid = "u",
        .tls = false,
        .alter_id = 1,
        .vmess_security = "auto"}},
      {"trojan, password decoded",
       "\ttrojan://a%40b@t:443#T+1",
       {.name = "T 1",
        .address = "t",
        .port = 443,
        .protocol = "trojan",
        .tls = true,
        .password = "a@b"}},
      {"ss",
       "ss://" + base::base64::encode("aes-256-gcm:pw") + "@s:8388#S",
       {.name = "S",
        .address = "s",
        .port = 8388,
        .protocol = "ss",
        .password = "pw",
        .method = "aes-256-gcm"}},
      {"hy2",
       "hy2://pw@h:443?sni=x",
       {.name = "h",
        .address = "h",
        .port = 443,
        .protocol = "hysteria2",
        .tls = true,
        .sni = "x",
        .password = "pw"}},
      {"hysteria2",
       "hysteria2://h:443",
       {.name = "h", .address = "h", .port = 443, .protocol = "hysteria2", .tls = true}},
      {"tuic",
       "tuic://u:p@h:443?congestion_control=cubic",
       {.name = "h",
        .address = "h",
        .port = 443,
        .protocol = "tuic",
        .uuid = "u",
        .tls = true,
        .password = "p",
        .congestion_control = "cubic"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto result = parse_link(row.link);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(link_fields(*result), row.expected);
  }
}

TEST(ParseLinkTest, SameLinkTwiceGivesTwoIds) {
  auto first = parse_link("trojan://p@h:1");
  auto second = parse_link("trojan://p@h:1");
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->id, second->id);
}

TEST(ParseLinkTest, RejectsMalformedLinks) {
  const std::string unsupported =
      "Unsupported link format. Supported: vless://, vmess://, trojan://, ss://, hysteria2://, "
      "hy2://, tuic://";
  struct Row {
    const char* name;
    std::string link;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"empty", "", unsupported},
      {"white space only", " \n ", unsupported},
      {"upper-case scheme", "VMESS://abc", unsupported},
      {"other scheme", "socks5://h:1", unsupported},
      {"short", "ss:/", unsupported},
      {"vless message, trimmed link", "  vless://@h:1  ",
       "Missing UUID in VLESS URL: vless://@h:1"},
      {"vless port", "vless://u@h:70000",
       "Invalid VLESS URL 'vless://***@h:70000': invalid port number"},
      {"vless no port", "vless://u@h", "Missing port in VLESS URL: vless://***@h"},
      {"trojan", "trojan://h:1", "Missing password in Trojan URL: trojan://h:1"},
      {"ss", "ss://", "SS legacy: missing method:password separator"},
      {"vmess", "vmess://e30=", "Incomplete VMess config: address/port/uuid missing"},
      {"hy2 shows the long scheme", "hy2://p@h",
       "Missing port in Hysteria2 URL: hysteria2://***@h"},
      {"tuic", "tuic://h:1", "Missing UUID in TUIC URL: tuic://h:1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto result = parse_link(row.link);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, row.message);
  }
  auto wrong_prefix = server::manager::parse_vless_link("trojan://p@h:1");
  ASSERT_FALSE(wrong_prefix);
  EXPECT_EQ(wrong_prefix.error().message, "Link must start with vless://");
}

TEST(QpTest, FirstExactMatch) {
  const base::form_urlencoded::Pairs pairs = {{"a", "1"}, {"A", "2"}, {"a", "3"}};
  EXPECT_EQ(server::manager::qp(pairs, "a"), "1");
  EXPECT_EQ(server::manager::qp(pairs, "A"), "2");
  EXPECT_EQ(server::manager::qp(pairs, "b"), std::nullopt);
}

TEST(AutoSelectBestTest, LowestPingFirstOfEquals) {
  auto with_pings = [](std::vector<std::optional<std::uint64_t>> pings) {
    std::vector<Server> servers;
    for (std::size_t i = 0; i < pings.size(); ++i) {
      Server server{.id = std::to_string(i)};
      server.ping = pings[i];
      servers.push_back(server);
    }
    return servers;
  };
  struct Row {
    const char* name;
    std::vector<Server> servers;
    std::string chosen;
  };
  std::vector<Server> url_test_only = with_pings({std::nullopt, 50});
  url_test_only[0].url_test_latency = 1;
  url_test_only[1].status = "unavailable";
  const std::vector<Row> rows = {
      {"lowest, first of equals", with_pings({120, 80, 80}), "1"},
      {"unmeasured is passed over", with_pings({std::nullopt, 300}), "1"},
      {"none measured: the first", with_pings({std::nullopt, std::nullopt}), "0"},
      {"zero beats everything", with_pings({5, 0, 18446744073709551615u}), "1"},
      {"url test and status play no part", url_test_only, "1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto chosen = server::manager::auto_select_best(row.servers);
    ASSERT_TRUE(chosen);
    EXPECT_EQ((*chosen)->id, row.chosen);
  }
  auto empty = server::manager::auto_select_best({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "No servers available");
}

}  // namespace
