/*
 * Checks the field list that ties Server to ParsedServer, the parsing of pasted links, query
 * lookup and the choice by ping. The field tests walk Server::fields() through for_each_field and
 * fill members with distinct_value, so they follow the list as it grows. The link tests run tables
 * of rows through parse_link; link_fields first checks and blanks the values that differ on each
 * run, which lets a whole Server be compared with its expected row.
 */
#include "server/manager.h"

#include <optional>
#include <regex>
#include <set>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.h"

namespace {

using server::Server;
using server::manager::parse_link;

// The fixed 4 and the [89ab] digit are the version and variant that new_uuid_v4 sets in bytes 6
// and 8.
const std::regex UUID_V4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
// The fraction may be absent or have exactly 3, 6 or 9 digits, and the offset must be written out,
// so a time ending in "Z" fails.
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
  // Expected rows leave these three members unset, so they must be empty here. The other
  // bookkeeping members were just checked to hold nothing or false and need no blanking.
  server.id.clear();
  server.added_at.clear();
  server.status.clear();
  return server;
}

// The number of members of an aggregate: the most initialisers it takes.
struct AnyMember {
  // Declared without a body, because it is used only inside a requires expression, which is never
  // evaluated.
  template <class T>
  constexpr operator T&() const&& noexcept;
};
// Each recursion offers T one more initialiser until the braces no longer compile. For a struct of
// two ints, one and two are accepted and three are refused, so the answer is 2.
template <class T, class... Given>
constexpr std::size_t member_count() {
  if constexpr (requires { T{std::declval<Given>()..., std::declval<AnyMember>()}; }) {
    return member_count<T, Given..., AnyMember>();
  } else {
    return sizeof...(Given);
  }
}

// An optional is unwrapped first, so an optional string at position 3 gets "value 3". A number
// gets its position plus one, 4 there. A bool is true at every position and so cannot tell two
// members apart.
template <class V>
V distinct_value(std::size_t index) {
  if constexpr (base::json::IsOptional<V>::value) {
    return distinct_value<typename V::value_type>(index);
  } else if constexpr (std::is_same_v<V, std::string>) {
    return "value " + std::to_string(index);
  } else if constexpr (std::is_same_v<V, bool>) {
    return true;
  } else {
    return static_cast<V>(index + 1);
  }
}

// Calls `visit` with every entry of Server::fields(), and its position.
template <class Visit>
void for_each_field(Visit&& visit) {
  static constexpr auto FIELDS = Server::fields();
  std::size_t index = 0;
  // The comma fold visits the entries in list order, and the position is raised before each call,
  // so the first entry gets 1, not 0.
  std::apply([&](const auto&... each) { (visit(each, ++index), ...); }, FIELDS);
}

// The member's type, taken through the entry's member pointer. The expression stands inside
// decltype and is never evaluated, so the pointer in Entry{} is not followed.
template <class Entry>
using FieldType = std::remove_cvref_t<decltype(std::declval<Server>().*(Entry{}.json.member))>;

// A member added to Server or to ParsedServer but not to Server::fields()
// would be neither stored nor copied from a link.
TEST(ServerFieldsTest, ListHoldsEveryMemberOfBothRecordsOnce) {
  using subscription::formats::ParsedServer;
  std::size_t entries = 0;
  std::size_t linked = 0;
  std::set<std::string_view> keys;
  for_each_field([&](const auto& each, std::size_t) {
    ++entries;
    linked += each.link != nullptr ? 1 : 0;
    keys.insert(each.json.name);
  });
  // The count comes from the struct itself, so a new member raises it at compile time and this
  // comparison fails until fields() has an entry for it.
  EXPECT_EQ(entries, member_count<Server>()) << "a member of Server is missing from its fields()";
  EXPECT_EQ(keys.size(), entries) << "a JSON key is given twice";
  EXPECT_EQ(linked, member_count<ParsedServer>())
      << "a member of ParsedServer is not linked in Server::fields()";

  // Each link names a member of its own: filled in turn with distinct values,
  // every linked member still holds its own.
  ParsedServer parsed;
  for_each_field([&](const auto& each, std::size_t index) {
    using V = FieldType<std::remove_cvref_t<decltype(each)>>;
    if (each.link != nullptr) parsed.*(each.link) = distinct_value<V>(index);
  });
  // This must be a second pass, after all the writes. If positions 4 and 7 linked the same string
  // member, it would hold "value 7", and the check at position 4 would fail.
  for_each_field([&](const auto& each, std::size_t index) {
    using V = FieldType<std::remove_cvref_t<decltype(each)>>;
    // Optional bools are left out because distinct_value gives true for each of them, so a match
    // would prove nothing.
    if (each.link == nullptr || std::is_same_v<V, std::optional<bool>>) return;
    EXPECT_EQ(parsed.*(each.link), distinct_value<V>(index)) << each.json.name;
  });
}

// Every connection field comes from the link; the bookkeeping stays.
TEST(ServerFieldsTest, ApplyParsedFieldsCopiesLinksAndKeepsBookkeeping) {
  subscription::formats::ParsedServer parsed;
  Server stored;
  for_each_field([&](const auto& each, std::size_t index) {
    using V = FieldType<std::remove_cvref_t<decltype(each)>>;
    if (each.link != nullptr) {
      parsed.*(each.link) = distinct_value<V>(index);
    } else {
      // The offset keeps bookkeeping values apart from link values: a string at position 2 would
      // be "value 102" here and "value 2" in `parsed`.
      stored.*(each.json.member) = distinct_value<V>(index + 100);
    }
  });
  // The copy is taken after the filling and before the call, so that the unlinked members have
  // something to be compared with.
  const Server before = stored;
  server::manager::apply_parsed_fields(stored, parsed);
  for_each_field([&](const auto& each, std::size_t) {
    if (each.link != nullptr) {
      EXPECT_EQ(stored.*(each.json.member), parsed.*(each.link)) << each.json.name;
    } else {
      EXPECT_EQ(stored.*(each.json.member), before.*(each.json.member)) << each.json.name;
    }
  });
}

// Each expected row names only what its link should set. The other members keep their defaults, so
// a parser that fills in a field too many fails the comparison as well.
TEST(ParseLinkTest, EverySchemeBecomesAServer) {
  struct Row {
    const char* name;
    std::string link;
    Server expected;
  };
  // The names show the two readings of "+": the vless rows keep it ("My+Server!"), while the
  // trojan fragment "T+1" becomes "T 1". Where a link gives no name, the row expects the address
  // in its place.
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
      {"vless with a zoned host keeps + in the name too",
       "vless://id-1@[fe80::1%25eth0]:443#My+Server",
       {.name = "My+Server",
        .address = "[fe80::1%25eth0]",
        .port = 443,
        .protocol = "vless",
        .uuid = "id-1",
        .tls = false}},
      {"trojan with a zoned host",
       "trojan://pw@[fe80::1%eth0]:443",
       {.name = "[fe80::1%eth0]",
        .address = "[fe80::1%eth0]",
        .port = 443,
        .protocol = "trojan",
        .tls = true,
        .password = "pw"}},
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
    // A fatal check, because the next line dereferences the result.
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(link_fields(*result), row.expected);
  }
}

// The two links are identical, so ids derived from the link's text would be equal; they have to
// come from the random source.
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
  // Messages are compared in full. The row with spaces around a vless link expects them gone from
  // the quoted link, which shows that the parser gets the trimmed text. "ss:/" is one character
  // short of its prefix and must count as unsupported.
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
  // The second "a" must not replace the first, and "A" is a key of its own, so a lookup that
  // ignores case would fail here.
  const base::form_urlencoded::Pairs pairs = {{"a", "1"}, {"A", "2"}, {"a", "3"}};
  EXPECT_EQ(server::manager::qp(pairs, "a"), "1");
  EXPECT_EQ(server::manager::qp(pairs, "A"), "2");
  EXPECT_EQ(server::manager::qp(pairs, "b"), std::nullopt);
}

TEST(AutoSelectBestTest, LowestPingFirstOfEquals) {
  // Each server's id is its position in the list, so `chosen` in a row below is the index of the
  // expected server.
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
  // Server 0 has the lower URL-test latency but no ping; server 1 has a ping but is marked
  // unavailable. Going by ping alone gives "1", and weighing either of the others would give "0".
  std::vector<Server> url_test_only = with_pings({std::nullopt, 50});
  url_test_only[0].url_test_latency = 1;
  url_test_only[1].status = "unavailable";
  // A ping of zero is a measurement like any other; only an empty optional means unmeasured. The
  // large number in that row is the highest a 64-bit ping can hold.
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
    // The result points into row.servers, which outlives this use because `rows` lasts until the
    // end of the test.
    EXPECT_EQ((*chosen)->id, row.chosen);
  }
  auto empty = server::manager::auto_select_best({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "No servers available");
}

}  // namespace
