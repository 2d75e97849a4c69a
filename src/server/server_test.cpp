#include "server/server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/log.h"
#include "base/utf8.h"
#include "config/fast_read.h"
#include "server/address.h"
#include "testing/address_forms.h"
#include "testing/files.h"
#include "testing/output_capture.h"
#include "testing/outside_edit.h"
#include "testing/test_app.h"

namespace {

namespace fs = std::filesystem;
using server::Server;
using server::ServerStore;
using testing_support::EditKind;
using testing_support::EditWindow;
using testing_support::InPlaceEditor;
using testing_support::read_file;
using testing_support::write_file;

Server make_server(std::string id, std::string address = "example.com", std::uint16_t port = 443) {
  Server s;
  s.id = std::move(id);
  s.name = "Server " + s.id;
  s.address = std::move(address);
  s.port = port;
  s.protocol = "trojan";
  s.password = "secret";
  s.tls = true;
  s.status = "available";
  s.added_at = "2025-03-01T08:15:02.250+00:00";
  return s;
}

Server full_server() {
  Server s = make_server("6f1c1a2e-6c77-4c55-9e43-0f1e2d3c4b5a", "2001:db8::1", 8443);
  s.protocol = "vless";
  s.subscription_id = "sub-1";
  s.uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
  s.transport_type = "ws";
  s.sni = "";
  s.fingerprint = "chrome";
  s.flow = "xtls-rprx-vision";
  s.ws_path = "/ws?ed=2048";
  s.ws_host = "cdn.example.com";
  s.grpc_service_name = "grpc";
  s.reality_public_key = "pbk";
  s.reality_short_id = "0123abcd";
  s.ping = 18446744073709551615ull;
  s.url_test_latency = 0;
  s.favorite = true;
  s.password.reset();
  s.method = "aes-128-gcm";
  s.alter_id = 4294967295u;
  s.vmess_security = "auto";
  s.obfs_type = "salamander";
  s.obfs_password = "ob\"fs";
  s.congestion_control = "bbr";
  s.alpn = "h3,spdy/3.1";
  s.name = "Ünïcode \t name";
  return s;
}

const char* FULL_SERVER_JSON =
    "{\n"
    "  \"id\": \"6f1c1a2e-6c77-4c55-9e43-0f1e2d3c4b5a\",\n"
    "  \"name\": \"Ünïcode \\t name\",\n"
    "  \"address\": \"2001:db8::1\",\n"
    "  \"port\": 8443,\n"
    "  \"protocol\": \"vless\",\n"
    "  \"subscription_id\": \"sub-1\",\n"
    "  \"uuid\": \"b831381d-6324-4d53-ad4f-8cda48b30811\",\n"
    "  \"tls\": true,\n"
    "  \"transport_type\": \"ws\",\n"
    "  \"sni\": \"\",\n"
    "  \"fingerprint\": \"chrome\",\n"
    "  \"flow\": \"xtls-rprx-vision\",\n"
    "  \"ws_path\": \"/ws?ed=2048\",\n"
    "  \"ws_host\": \"cdn.example.com\",\n"
    "  \"grpc_service_name\": \"grpc\",\n"
    "  \"reality_public_key\": \"pbk\",\n"
    "  \"reality_short_id\": \"0123abcd\",\n"
    "  \"ping\": 18446744073709551615,\n"
    "  \"url_test_latency\": 0,\n"
    "  \"status\": \"available\",\n"
    "  \"added_at\": \"2025-03-01T08:15:02.250+00:00\",\n"
    "  \"favorite\": true,\n"
    "  \"password\": null,\n"
    "  \"method\": \"aes-128-gcm\",\n"
    "  \"alter_id\": 4294967295,\n"
    "  \"vmess_security\": \"auto\",\n"
    "  \"obfs_type\": \"salamander\",\n"
    "  \"obfs_password\": \"ob\\\"fs\",\n"
    "  \"congestion_control\": \"bbr\",\n"
    "  \"alpn\": \"h3,spdy/3.1\"\n"
    "}";

std::string indent(const std::string& text, int spaces) {
  std::string out;
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out.append(spaces, ' ');
  }
  return out;
}

TEST(ServerRecordTest, GoldenPrettyAndCompactForms) {
  EXPECT_EQ(base::json::to_pretty_text(full_server()), FULL_SERVER_JSON);
  const std::string compact = base::json::to_compact_text(make_server("a"));
  EXPECT_EQ(
      compact,
      R"({"id":"a","name":"Server a","address":"example.com","port":443,"protocol":"trojan",)"
      R"("subscription_id":null,"uuid":null,"tls":true,"transport_type":null,"sni":null,)"
      R"("fingerprint":null,"flow":null,"ws_path":null,"ws_host":null,"grpc_service_name":null,)"
      R"("reality_public_key":null,"reality_short_id":null,"ping":null,"url_test_latency":null,)"
      R"("status":"available","added_at":"2025-03-01T08:15:02.250+00:00","favorite":false,)"
      R"("password":"secret","method":null,"alter_id":null,"vmess_security":null,"obfs_type":null,)"
      R"("obfs_password":null,"congestion_control":null,"alpn":null})");
}

TEST(ServerRecordTest, RoundTripsThroughTextAndValueTree) {
  const Server s = full_server();
  auto from_text = base::json::from_text<Server>(base::json::to_pretty_text(s));
  ASSERT_TRUE(from_text) << from_text.error().message;
  EXPECT_EQ(*from_text, s);
  // The value tree sorts keys by name; the reader accepts that order too.
  auto from_value = base::json::from_value<Server>(base::json::to_value(s));
  ASSERT_TRUE(from_value) << from_value.error().message;
  EXPECT_EQ(*from_value, s);
  // tls: true, false and absent stay three states.
  for (std::optional<bool> tls :
       {std::optional<bool>(true), std::optional<bool>(false), std::optional<bool>()}) {
    Server t = make_server("t");
    t.tls = tls;
    EXPECT_EQ(base::json::from_text<Server>(base::json::to_compact_text(t))->tls, tls);
  }
}

// A store of awkward servers: what servers.json holds is the pretty Writer's
// text, and reading it back with simdjson gives the usual reader's servers.
TEST(ServerRecordTest, StoreTextAndFastReadOfAwkwardServers) {
  const std::string texts[] = {"",
                               "\"quoted\" \\ back",
                               "\x01\x1f\b\f\n\r\t\x7f",
                               "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xd9\x85",
                               std::string("nul\0byte", 8),
                               std::string(37, 'x') + "\\" + std::string(9, 'y') + "\""};
  ServerStore store;
  for (const std::string& text : texts) {
    Server s = full_server();
    s.id = text + "id";
    for (std::string* field : {&s.name, &s.address, &s.protocol, &s.status, &s.added_at}) {
      *field = text;
    }
    for (std::optional<std::string>* field :
         {&s.subscription_id, &s.uuid, &s.sni, &s.ws_path, &s.password, &s.obfs_password}) {
      *field = text;
    }
    s.port = 65535;
    s.ping = text.empty() ? 0 : 18446744073709551615ull;
    store.servers.push_back(s);
  }
  store.servers.push_back(make_server("plain"));
  auto text = base::json::to_valid_pretty_text(store);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, base::json::to_pretty_text(store));
  auto fast = config::fast_read::from_text<ServerStore>(*text);
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->servers, store.servers);
  EXPECT_EQ(fast->servers, base::json::from_text<ServerStore>(*text)->servers);
}

TEST(ServerRecordTest, TolerantAndStrictReading) {
  auto minimal = base::json::from_text<Server>(
      R"({"added_at":"t","status":"available","protocol":"ss","port":1,"address":"a","name":"n",)"
      R"("id":"i","extra":{"nested":[1,2,{"x":null}]}})");
  ASSERT_TRUE(minimal) << minimal.error().message;
  EXPECT_FALSE(minimal->favorite);
  EXPECT_FALSE(minimal->ping);
  EXPECT_FALSE(minimal->tls);
  const std::string written = base::json::to_compact_text(*minimal);
  EXPECT_NE(written.find("\"tls\":null"), std::string::npos);
  EXPECT_NE(written.find("\"favorite\":false"), std::string::npos);
  EXPECT_EQ(written.find("extra"), std::string::npos);

  struct Row {
    const char* name;
    std::string text;
    const char* message_start;
  };
  const std::string base_fields =
      R"("id":"i","name":"n","address":"a","protocol":"ss","added_at":"t")";
  const Row rows[] = {
      {"no status", "{" + base_fields + R"(,"port":1})", "missing field `status`"},
      {"no name and no added_at",
       R"({"id":"i","address":"a","port":1,"protocol":"ss","status":"s"})", "missing field `name`"},
      {"port 65536", "{" + base_fields + R"(,"status":"s","port":65536})",
       "invalid value: integer `65536`, expected u16"},
      {"port -1", "{" + base_fields + R"(,"status":"s","port":-1})",
       "invalid value: integer `-1`, expected u16"},
      {"port string", "{" + base_fields + R"(,"status":"s","port":"443"})",
       "invalid type: string \"443\", expected u16"},
      {"port float", "{" + base_fields + R"(,"status":"s","port":443.0})",
       "invalid type: floating point `443.0`, expected u16"},
      {"favorite null", "{" + base_fields + R"(,"status":"s","port":1,"favorite":null})",
       "invalid type: null, expected a boolean"},
      {"duplicate", "{" + base_fields + R"(,"status":"s","port":1,"port":2})",
       "duplicate field `port`"},
      {"not an object", "\"x\"", "invalid type: string \"x\", expected struct Server"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto result = base::json::from_text<Server>(row.text);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message.rfind(row.message_start, 0), 0u) << result.error().message;
    EXPECT_NE(result.error().message.find(" at line 1 column "), std::string::npos);
  }
}

TEST(ServerRecordTest, PositionalForm) {
  std::string values = R"("i","n","a",1,"ss")";
  for (int i = 0; i < 14; ++i) values += ",null";
  values += R"(,"available","t")";
  auto short_form = base::json::from_text<Server>("[" + values + "]");
  ASSERT_TRUE(short_form) << short_form.error().message;
  EXPECT_FALSE(short_form->favorite);
  EXPECT_FALSE(short_form->congestion_control);
  EXPECT_FALSE(short_form->alpn);

  auto twenty = base::json::from_text<Server>("[" + values.substr(0, values.rfind(',')) + "]");
  ASSERT_FALSE(twenty);
  EXPECT_EQ(
      twenty.error().message.rfind("invalid length 20, expected struct Server with 30 elements", 0),
      0u);

  std::string whole = values + ",false";
  for (int i = 0; i < 8; ++i) whole += ",null";
  EXPECT_TRUE(base::json::from_text<Server>("[" + whole + "]"));
  EXPECT_FALSE(base::json::from_text<Server>("[" + whole + ",null]"));
}

TEST(ServerStoreTest, DocumentRules) {
  auto empty = base::json::from_text<ServerStore>(R"({"servers": []})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->servers.empty());
  auto no_key = base::json::from_text<ServerStore>(R"({"other": 1})");
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().message.rfind("missing field `servers`", 0), 0u);
  auto twice = base::json::from_text<ServerStore>(R"({"servers": [], "servers": []})");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message.rfind("duplicate field `servers`", 0), 0u);
  auto empty_array = base::json::from_text<ServerStore>("[]");
  ASSERT_FALSE(empty_array);
  EXPECT_EQ(empty_array.error().message.rfind(
                "invalid length 0, expected struct ServerStore with 1 element", 0),
            0u);
  EXPECT_TRUE(base::json::from_text<ServerStore>("[[]]"));
  EXPECT_FALSE(base::json::from_text<ServerStore>("[[], []]"));

  ServerStore store{{full_server()}};
  EXPECT_EQ(base::json::to_pretty_text(store),
            "{\n  \"servers\": [\n    " + indent(FULL_SERVER_JSON, 4) + "\n  ]\n}");
  EXPECT_EQ(base::json::to_pretty_text(ServerStore{}), "{\n  \"servers\": []\n}");
}

class ServerStoreOpsTest : public ::testing::Test {
 protected:
  testing_support::TestApp app;
  const base::AppHandle& handle() { return app.handle(); }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const Server& s : *server::list_servers(handle())) out.push_back(s.id);
    return out;
  }
};

TEST_F(ServerStoreOpsTest, MissingFileBehaviour) {
  EXPECT_TRUE(server::list_servers(handle())->empty());
  for (auto result :
       {server::get_server(handle(), "x").has_value()
            ? Result<void>()
            : Result<void>(Error{server::get_server(handle(), "x").error()}),
        server::update_server(handle(), make_server("x")), server::delete_server(handle(), "x"),
        server::mutate_server(handle(), "x", server::mark_ping_failed)}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Server x not found");
  }
  EXPECT_FALSE(fs::exists(app.data_dir() / "servers.json"));
  ASSERT_TRUE(server::delete_servers_by_subscription(handle(), "sub"));
  EXPECT_EQ(read_file(app.data_dir() / "servers.json"), "{\n  \"servers\": []\n}");
}

TEST_F(ServerStoreOpsTest, AddRefusesRepeatedIdBeforeRepeatedEndpoint) {
  ASSERT_TRUE(server::add_server(handle(), make_server("a")));
  ASSERT_TRUE(server::add_server(handle(), make_server("b", "other.com")));
  auto same_id = server::add_server(handle(), make_server("a", "other.com"));
  ASSERT_FALSE(same_id);
  EXPECT_EQ(same_id.error().message, "Server with id a already exists");

  auto same_endpoint = server::add_server(handle(), make_server("c"));
  ASSERT_FALSE(same_endpoint);
  EXPECT_EQ(same_endpoint.error().message, "Server example.com:443 (trojan) already exists");

  Server other_password = make_server("d");
  other_password.password = "another";
  EXPECT_TRUE(server::add_server(handle(), other_password));
  Server no_password = make_server("e");
  no_password.password.reset();
  EXPECT_TRUE(server::add_server(handle(), no_password));
  Server no_password_again = make_server("f");
  no_password_again.password.reset();
  EXPECT_FALSE(server::add_server(handle(), no_password_again));
  EXPECT_TRUE(server::add_server(handle(), make_server("g", "EXAMPLE.com")));
  EXPECT_EQ(ids(), (std::vector<std::string>{"a", "b", "d", "e", "g"}));
}

// Addresses as the engine dials them: IP literals bare, zoned ones with their
// zone, names in their ASCII form whichever form the record holds; the ones
// no dialer can use refused.
TEST(ServerAddressTest, DialableForms) {
  for (const testing_support::AddressForm& row : testing_support::address_forms()) {
    SCOPED_TRACE(row.address);
    auto dialed = server::dialable_address(row.address);
    if (row.dialed != nullptr) {
      EXPECT_EQ(dialed ? *dialed : "refused: " + dialed.error().message, row.dialed);
    } else {
      EXPECT_EQ(dialed ? "kept as " + *dialed : dialed.error().message, row.message);
    }
    // The store's check, which takes a plain name its own way, agrees.
    const std::optional<Error> checked = server::check_address(row.address);
    EXPECT_EQ(checked ? checked->message : "kept", row.dialed != nullptr ? "kept" : row.message);
  }
  // A label holding an ideographic description character (U+2FF0) has no
  // ASCII form.
  auto mixed = server::dialable_address(
      "a\xE2\xBF\xB0"
      "b.example");
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().message.rfind("Server address has no ASCII form: ", 0), 0u);

  EXPECT_EQ(*server::ascii_server_name("Edge.Example.net"), "Edge.Example.net");
  EXPECT_EQ(*server::ascii_server_name(""), "");
  EXPECT_EQ(*server::ascii_server_name("%D1%80%D1%84"), "xn--p1ai");
  EXPECT_EQ(server::ascii_server_name("a\xE2\xBF\xB0"
                                      "b")
                .error()
                .message.rfind("TLS server name has no ASCII form: ", 0),
            0u);
}

// The host as the page shows it (lib/host.ts): escapes decoded only when all
// of them are escapes and they spell UTF-8 text; a control character stays
// escaped, so that a log line cannot be broken by one.
TEST(ServerAddressTest, DisplayedAsThePageShowsThem) {
  const std::pair<const char*, const char*> rows[] = {
      {"edge.example.net", "edge.example.net"},
      {"%D0%BF%D1%80%D0%B8%D0%BC%D0%B5%D1%80.%D1%80%D1%84", "пример.рф"},
      {"fe80::1%25lo", "fe80::1%lo"},
      {"fe80::1%lo", "fe80::1%lo"},
      {"a%zz.%D1%80%D1%84", "a%zz.%D1%80%D1%84"},
      {"%D1%80%D1", "%D1%80%D1"},
      {"%FF.example", "%FF.example"},
      {"edge%0A.example", "edge%0A.example"},
  };
  for (const auto& [address, shown] : rows) {
    EXPECT_EQ(server::display_host(address), shown) << address;
  }
}

// A record the document could never use is refused before the store is
// touched; the stored list stays as it was.
TEST_F(ServerStoreOpsTest, AddAndUpdateRefuseAnEmptyIdAndUndialableAddresses) {
  ASSERT_TRUE(server::add_server(handle(), make_server("a")));
  const std::string before = read_file(app.data_dir() / "servers.json");
  struct Row {
    Server server;
    const char* message;
  };
  const Row rows[] = {
      {make_server(""), "Server id is empty"},
      {make_server("a", "edge example.net"), "Server address has a space or a control character"},
      {make_server("a", "edge.example.net:443"),
       "Server address is not a host name (it holds a port, a path or a URL)"},
      {make_server("a", std::string(64, 'b') + ".example"),
       "Server address has a label longer than 63 characters"},
      {make_server("a", "0.0.0.0"),
       "Server address is an unspecified address (0.0.0.0 or ::): it names this machine, not a "
       "server"},
      {make_server("a", "[::]"),
       "Server address is an unspecified address (0.0.0.0 or ::): it names this machine, not a "
       "server"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    for (auto* operation : {&server::add_server, &server::update_server}) {
      auto refused = (*operation)(handle(), row.server);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().message, row.message);
    }
  }
  EXPECT_EQ(read_file(app.data_dir() / "servers.json"), before);
  // An international name is kept as the record gives it.
  Server idn = make_server("b", "%D1%80%D1%84.example");
  ASSERT_TRUE(server::add_server(handle(), idn));
  EXPECT_EQ(server::get_server(handle(), "b")->address, "%D1%80%D1%84.example");
}

TEST_F(ServerStoreOpsTest, UpdateMutateDeleteKeepOrder) {
  for (const char* id : {"a", "b", "c"}) {
    ASSERT_TRUE(server::add_server(handle(), make_server(id, std::string("h-") + id)));
  }
  Server changed = make_server("b", "new-host");
  changed.name = "renamed";
  ASSERT_TRUE(server::update_server(handle(), changed));
  ASSERT_TRUE(server::mutate_server(handle(), "c", [](Server& s) { server::mark_ping_ok(s, 42); }));
  ASSERT_TRUE(server::mutate_server(handle(), "a", [](Server& s) { server::mark_url_test(s, 7); }));
  auto list = *server::list_servers(handle());
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1].name, "renamed");
  EXPECT_EQ(list[1].address, "new-host");
  EXPECT_EQ(list[2].ping, 42u);
  EXPECT_EQ(list[2].status, "available");
  EXPECT_EQ(list[0].url_test_latency, 7u);
  EXPECT_FALSE(list[0].ping);
  ASSERT_TRUE(server::mutate_server(handle(), "c", server::mark_ping_failed));
  EXPECT_EQ(server::get_server(handle(), "c")->status, "unavailable");
  EXPECT_FALSE(server::get_server(handle(), "c")->ping);
  ASSERT_TRUE(server::delete_server(handle(), "b"));
  EXPECT_EQ(ids(), (std::vector<std::string>{"a", "c"}));
}

// The store keeps what it wrote and answers from it while the file holds that
// text: the answers are those of a fresh read of the file, and an edit by
// hand between two calls is what the next call sees.
TEST_F(ServerStoreOpsTest, AnswersAsAFreshReadOfTheFile) {
  Server bare = make_server("bare");
  bare.password.reset();
  bare.tls.reset();
  ASSERT_TRUE(server::add_server(handle(), full_server()));
  ASSERT_TRUE(server::add_server(handle(), bare));
  const fs::path path = app.data_dir() / "servers.json";
  auto fresh = base::json::from_text<ServerStore>(read_file(path));
  ASSERT_TRUE(fresh) << fresh.error().message;
  EXPECT_EQ(*server::list_servers(handle()), fresh->servers);
  EXPECT_EQ(server::list_servers(handle())->at(1), bare);

  std::string text = read_file(path);
  const std::size_t at = text.find("\"Server bare\"");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 13, "\"Server BARE\"");
  write_file(path, text);
  EXPECT_EQ(server::get_server(handle(), "bare")->name, "Server BARE");
  ASSERT_TRUE(server::mutate_server(handle(), "bare", server::mark_ping_failed));
  EXPECT_EQ(server::get_server(handle(), "bare")->name, "Server BARE");
  EXPECT_EQ(server::get_server(handle(), "bare")->status, "unavailable");
}

TEST_F(ServerStoreOpsTest, RepeatedIdsInFileActOnFirstAndDeleteRemovesAll) {
  ServerStore store{
      {make_server("dup", "one"), make_server("x", "two"), make_server("dup", "three")}};
  write_file(app.data_dir() / "servers.json", base::json::to_pretty_text(store));
  EXPECT_EQ(server::get_server(handle(), "dup")->address, "one");
  Server replaced = make_server("dup", "replaced");
  ASSERT_TRUE(server::update_server(handle(), replaced));
  auto list = *server::list_servers(handle());
  EXPECT_EQ(list[0].address, "replaced");
  EXPECT_EQ(list[2].address, "three");
  ASSERT_TRUE(server::delete_server(handle(), "dup"));
  EXPECT_EQ(ids(), std::vector<std::string>{"x"});
}

TEST_F(ServerStoreOpsTest, SubscriptionSelection) {
  Server a = make_server("a", "h1");
  a.subscription_id = "s1";
  Server b = make_server("b", "h2");
  Server c = make_server("c", "h3");
  c.subscription_id = "s2";
  Server d = make_server("d", "h4");
  d.subscription_id = "s1";
  for (const Server& s : {a, b, c, d}) ASSERT_TRUE(server::add_server(handle(), s));
  auto of_s1 = *server::list_servers_by_subscription(handle(), "s1");
  ASSERT_EQ(of_s1.size(), 2u);
  EXPECT_EQ(of_s1[0].id, "a");
  EXPECT_EQ(of_s1[1].id, "d");
  EXPECT_TRUE(server::list_servers_by_subscription(handle(), "none")->empty());
  ASSERT_TRUE(server::delete_servers_by_subscription(handle(), "s1"));
  EXPECT_EQ(ids(), (std::vector<std::string>{"b", "c"}));
}

TEST_F(ServerStoreOpsTest, CorruptStoreReadsEmptyAndIsKeptAside) {
  // A password stored as a number: the reader's own error would quote it.
  std::string text = base::json::to_pretty_text(ServerStore{{make_server("a")}});
  text.replace(text.find("\"secret\""), 8, "90210417");
  testing_support::write_settled_file(app.data_dir() / "servers.json", text);
  base::log::CaptureSink log;
  EXPECT_TRUE(server::list_servers(handle())->empty());
  const auto errors = log.messages(base::log::Level::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("CORRUPTED JSON"), std::string::npos);
  EXPECT_NE(errors[0].find("invalid type: integer, expected a string"), std::string::npos)
      << errors[0];
  EXPECT_EQ(errors[0].find("90210417"), std::string::npos) << errors[0];
  ASSERT_TRUE(server::add_server(handle(), make_server("new")));
  int aside = 0;
  for (const auto& entry : fs::directory_iterator(app.data_dir())) {
    if (base::utf8::path_text(entry.path().filename()).rfind("servers.json.corrupt-", 0) == 0)
      ++aside;
  }
  EXPECT_EQ(aside, 1);
}

TEST_F(ServerStoreOpsTest, NonUtf8FileReadsEmptyAndIsKeptAsideByTheNextWrite) {
  const std::string bytes = "{\"servers\":[\"\xfe\"]}";
  testing_support::write_settled_file(app.data_dir() / "servers.json", bytes);
  auto listed = server::list_servers(handle());
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_TRUE(listed->empty());
  ASSERT_TRUE(server::add_server(handle(), make_server("a")));
  EXPECT_EQ(testing_support::kept_aside(app.data_dir(), "servers.json"),
            std::vector<std::string>{bytes});
  EXPECT_EQ(server::list_servers(handle())->size(), 1u);
}

// A name that is not UTF-8 (a share link's percent-decoded bytes) would make
// servers.json unreadable, and every operation after it fail.
TEST_F(ServerStoreOpsTest, NonUtf8TextIsRefusedAndTheStoreStaysUsable) {
  ASSERT_TRUE(server::add_server(handle(), make_server("a")));
  const std::string before = read_file(app.data_dir() / "servers.json");
  Server bad = make_server("b", "elsewhere");
  bad.name = "caf\xe9";
  auto added = server::add_server(handle(), bad);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().message,
            "Failed to serialize: incomplete utf-8 byte sequence from index 3 in the string under "
            "`name`");
  Server renamed = make_server("a");
  renamed.sni = "\xc0\xaf";
  EXPECT_FALSE(server::update_server(handle(), renamed));
  EXPECT_EQ(read_file(app.data_dir() / "servers.json"), before);
  EXPECT_EQ(ids(), std::vector<std::string>{"a"});
  EXPECT_TRUE(server::delete_server(handle(), "a"));
}

// A call that changes one server rewrites only that server's part of the text
// it printed last; the file must still be the whole list printed afresh, byte
// for byte, whatever the change, its place in the list, and what came before
// it (a first write, a refused one, an edit by hand in another layout).
TEST_F(ServerStoreOpsTest, EveryChangeLeavesTheTextOfTheWholeListPrintedAfresh) {
  const fs::path path = app.data_dir() / "servers.json";
  std::vector<Server> expected;
  auto renamed = [](Server s, std::string name) {
    s.name = std::move(name);
    return s;
  };
  auto tested = [](Server s) {
    s.ping = 1234567;
    s.ws_path = "/a \"quoted\" path\n";
    return s;
  };
  struct Step {
    std::string what;
    std::function<Result<void>()> call;
    std::function<void()> expect;
    bool succeeds = true;
  };
  const Server a = make_server("a", "one"), b = full_server(), c = make_server("c", "three");
  Server bad = make_server("d", "four");
  bad.name = "caf\xe9";
  const std::vector<Step> steps = {
      {"first add", [&] { return server::add_server(handle(), a); }, [&] { expected = {a}; }},
      {"append", [&] { return server::add_server(handle(), b); }, [&] { expected.push_back(b); }},
      {"append a third", [&] { return server::add_server(handle(), c); },
       [&] { expected.push_back(c); }},
      {"refused append", [&] { return server::add_server(handle(), bad); }, [] {}, false},
      {"update the middle, longer",
       [&] {
         return server::update_server(handle(), renamed(b, "A much longer name than before"));
       },
       [&] { expected[1] = renamed(b, "A much longer name than before"); }},
      {"mutate the first",
       [&] { return server::mutate_server(handle(), "a", server::mark_ping_failed); },
       [&] { server::mark_ping_failed(expected[0]); }},
      {"update the last, shorter", [&] { return server::update_server(handle(), renamed(c, "C")); },
       [&] { expected[2] = renamed(c, "C"); }},
      {"refused update", [&] { return server::update_server(handle(), renamed(c, "\xc0\xaf")); },
       [] {}, false},
      {"mutate the last",
       [&] { return server::mutate_server(handle(), "c", [&](Server& s) { s = tested(s); }); },
       [&] { expected[2] = tested(expected[2]); }},
      {"delete the middle", [&] { return server::delete_server(handle(), b.id); },
       [&] { expected.erase(expected.begin() + 1); }},
      {"append after a delete", [&] { return server::add_server(handle(), b); },
       [&] { expected.push_back(b); }},
      {"delete the first", [&] { return server::delete_server(handle(), "a"); },
       [&] { expected.erase(expected.begin()); }},
      {"delete the last", [&] { return server::delete_server(handle(), b.id); },
       [&] { expected.pop_back(); }},
      {"edited by hand in another layout",
       [&] {
         write_file(path, base::json::to_compact_text(ServerStore{{c, a}}));
         return server::update_server(handle(), renamed(a, "by hand"));
       },
       [&] {
         expected = {c, renamed(a, "by hand")};
       }},
      {"mutate after the edit",
       [&] { return server::mutate_server(handle(), "c", server::mark_ping_failed); },
       [&] { server::mark_ping_failed(expected[0]); }},
      {"append, places known", [&] { return server::add_server(handle(), b); },
       [&] { expected.push_back(b); }},
      {"delete the middle, places known", [&] { return server::delete_server(handle(), "a"); },
       [&] { expected.erase(expected.begin() + 1); }},
      {"delete down to one", [&] { return server::delete_server(handle(), "c"); },
       [&] { expected.erase(expected.begin()); }},
      {"delete the only one", [&] { return server::delete_server(handle(), b.id); },
       [&] { expected.clear(); }},
      {"add to the empty list", [&] { return server::add_server(handle(), c); },
       [&] { expected = {c}; }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const std::string before = fs::exists(path) ? read_file(path) : std::string();
    auto result = step.call();
    ASSERT_EQ(result.has_value(), step.succeeds);
    step.expect();
    if (!step.succeeds) {
      EXPECT_EQ(read_file(path), before);
      continue;
    }
    EXPECT_EQ(read_file(path), *base::json::to_valid_pretty_text(ServerStore{expected}));
    EXPECT_EQ(*server::list_servers(handle()), expected);
  }
}

// Readers take no lock; on Windows an open file could make the replacing
// rename fail ("Access denied"), and a reader could fail beside a rename.
TEST_F(ServerStoreOpsTest, ReadersBesideWritersNeverFail) {
  std::atomic<bool> done{false};
  std::atomic<int> read_failures{0};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!done) {
      if (!server::list_servers(handle())) ++read_failures;
      auto first = server::get_server(handle(), "0");
      if (!first && first.error().message != "Server 0 not found") ++read_failures;
      ++reads;
    }
  });
  std::vector<std::string> failures;
  for (int i = 0; i < 100; ++i) {
    const std::string id = std::to_string(i);
    if (auto added = server::add_server(handle(), make_server(id, "host-" + id)); !added) {
      failures.push_back(added.error().message);
    }
  }
  done = true;
  reader.join();
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_EQ(read_failures, 0);
  EXPECT_GT(reads, 0);
  EXPECT_EQ(server::list_servers(handle())->size(), 100u);
}

TEST_F(ServerStoreOpsTest, PoisonedLockStopsWritersButNotReaders) {
  // The lock is process-wide: poison it in a child process only.
  if (!testing_support::in_child()) {
    Result<int> code = testing_support::run_in_child();
    ASSERT_TRUE(code) << code.error().message;
    EXPECT_EQ(*code, 0);
    return;
  }
  ASSERT_TRUE(server::add_server(handle(), make_server("a")));
  try {
    (void)server::mutate_server(handle(), "a", [](Server&) { throw std::runtime_error("boom"); });
  } catch (const std::runtime_error&) {
  }
  auto refused = server::add_server(handle(), make_server("b", "elsewhere"));
  const bool ok = !refused &&
                  refused.error().message ==
                      "servers lock poisoned: poisoned lock: another task failed inside" &&
                  !server::delete_server(handle(), "a") && ids() == std::vector<std::string>{"a"};
  // Without the exit handlers: the child's leak check has nothing to add.
  std::_Exit(ok ? 0 : 1);
}

// Two threads meeting at the same point, round after round. Not std::barrier:
// without a futex (Windows) libstdc++ 12 waits on a condition variable after
// looking at the counter outside its lock, so a wake-up in between is lost and
// both threads wait for ever.
class Meeting {
 public:
  void arrive_and_wait() {
    std::unique_lock lock(mutex_);
    const std::uint64_t round = round_;
    if (++arrived_ < 2) {
      met_.wait(lock, [&] { return round_ != round; });
      return;
    }
    arrived_ = 0;
    ++round_;
    met_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable met_;
  int arrived_ = 0;
  std::uint64_t round_ = 0;
};

class ServerStoreOutsideEditTest : public ServerStoreOpsTest {
 protected:
  static constexpr std::size_t STORED = 200;
  fs::path path() { return app.data_dir() / "servers.json"; }
  // STORED servers, read back once as a whole store.
  std::string store_servers() {
    EXPECT_TRUE(server::modify_servers(handle(), [](std::vector<Server>& servers) {
      for (std::size_t i = 0; i < STORED; ++i) {
        servers.push_back(make_server("s" + std::to_string(i), "host-" + std::to_string(i)));
      }
      return Result<void>();
    }));
    EXPECT_EQ(server::list_servers(handle())->size(), STORED);
    return read_file(path());
  }
  // The stored servers that the file has lost.
  std::size_t lost() {
    std::vector<std::string> held = ids();
    std::size_t missing = 0;
    for (std::size_t i = 0; i < STORED; ++i) {
      missing += std::find(held.begin(), held.end(), "s" + std::to_string(i)) == held.end();
    }
    return missing;
  }
};

// An addition that reads the file between the editor's truncation and its
// last write would take it for an empty store and write one holding only the
// new server. It is refused, the file is left to the editor, and the next
// addition finds every server.
TEST_F(ServerStoreOutsideEditTest, AnAdditionNeverTakesAHalfRewrittenFileForAnEmptyStore) {
  const std::string text = store_servers();
  for (const std::size_t bytes : {std::size_t{0}, text.size() / 2}) {
    SCOPED_TRACE(bytes);
    {
      InPlaceEditor editor(path(), text);
      editor.write_first(bytes);
      auto added = server::add_server(handle(), make_server("new", "new-host"));
      ASSERT_FALSE(added);
      EXPECT_EQ(
          added.error().message.rfind(
              "Not saved: " + config::storage::quoted(path()) + " was changed from outside", 0),
          0u)
          << added.error().message;
      EXPECT_EQ(read_file(path()), text.substr(0, bytes));
      editor.write_rest();
    }
    EXPECT_EQ(read_file(path()), text);
    EXPECT_EQ(lost(), 0u);
  }
  ASSERT_TRUE(server::add_server(handle(), make_server("new", "new-host")));
  EXPECT_EQ(ids().size(), STORED + 1);
  EXPECT_TRUE(testing_support::kept_aside(app.data_dir(), "servers.json").empty());
}

// Rounds of an in-place rewrite against an addition: the addition starts
// once the editor has truncated the file and written half of it, and the
// editor finishes while it runs. However the two meet, the file holds every
// stored server after each round.
TEST_F(ServerStoreOutsideEditTest, InPlaceRewritesHammeredAgainstAdditionsLoseNoServer) {
  store_servers();
  constexpr int ROUNDS = 1000;
  Meeting meet;
  std::thread editor([&] {
    for (int round = 0; round < ROUNDS; ++round) {
      const std::string text = read_file(path());
      InPlaceEditor rewrite(path(), text);
      rewrite.write_first(text.size() / 2);
      meet.arrive_and_wait();
      rewrite.write_rest();
      meet.arrive_and_wait();
      meet.arrive_and_wait();  // the file is looked at between the rounds
    }
  });
  std::size_t lost_rounds = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    meet.arrive_and_wait();
    const std::string id = "added-" + std::to_string(round);
    auto added = server::add_server(handle(), make_server(id, id));
    if (!added) {
      EXPECT_EQ(added.error().message.rfind("Not saved: ", 0), 0u) << added.error().message;
    }
    meet.arrive_and_wait();
    lost_rounds += lost() != 0;
    meet.arrive_and_wait();
  }
  editor.join();
  EXPECT_EQ(lost_rounds, 0u);
  EXPECT_TRUE(testing_support::kept_aside(app.data_dir(), "servers.json").empty());
}

// A hand edit that lands while an addition runs, between its read and its
// replace: rewritten in place or deleted and written again with the same size
// and time, after the read, between the check and the replace, or half before
// the replace and half after it. The addition replies ok and the file holds
// the edit and the new server; a version that the replace overtook is kept
// aside as it was written, and the addition applied to it again.
TEST_F(ServerStoreOutsideEditTest, AHandEditBetweenTheReadAndTheReplaceIsNeverLost) {
  struct Row {
    EditWindow window;
    EditKind kind;
  };
  const Row rows[] = {
      {EditWindow::AfterRead, EditKind::InPlace},
      {EditWindow::AfterRead, EditKind::Recreated},
      {EditWindow::BeforeReplace, EditKind::InPlace},
      {EditWindow::BeforeReplace, EditKind::Recreated},
#ifndef _WIN32
      // Windows replaces no file that an editor holds open.
      {EditWindow::AcrossReplace, EditKind::InPlace},
#endif
  };
  store_servers();
  testing_support::OutsideEditor editor;
  int round = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << name_of(row.kind) << " " << name_of(row.window));
    // A name changed by hand, of the same length.
    const std::string id = "s" + std::to_string(round);
    editor.arm(path(), row.window, row.kind, [&](const std::string& text) {
      std::string edited = text;
      const std::string name = "\"Server " + id + "\"";
      edited.replace(edited.find(name), name.size(), "\"Edited " + id + "\"");
      return edited;
    });
    const std::size_t kept_before =
        testing_support::kept_aside(app.data_dir(), "servers.json", "outside").size();
    const std::string added = "added-" + std::to_string(round++);
    auto result = server::add_server(handle(), make_server(added, added));
    ASSERT_TRUE(result) << result.error().message;
    const std::optional<std::string> version = editor.written();
    ASSERT_TRUE(version);
    EXPECT_EQ(server::get_server(handle(), id)->name, "Edited " + id);
    EXPECT_TRUE(server::get_server(handle(), added));
    EXPECT_EQ(lost(), 0u);
    const auto kept = testing_support::kept_aside(app.data_dir(), "servers.json", "outside");
    if (row.window == EditWindow::AfterRead) {
      EXPECT_EQ(kept.size(), kept_before);
    } else {
      EXPECT_EQ(kept.size(), kept_before + 1);
      EXPECT_NE(std::find(kept.begin(), kept.end(), *version), kept.end());
    }
  }
  EXPECT_TRUE(testing_support::kept_aside(app.data_dir(), "servers.json").empty());
}

// The first write over a file that this run has not read whole (the first
// addition after a start), finding it truncated and half rewritten by an
// editor: the addition is refused and the file left to the editor, whose
// servers all stay; the next addition finds them.
TEST_F(ServerStoreOutsideEditTest, TheFirstWriteOverAFileNotReadWholeYetKeepsItsServers) {
  std::vector<Server> stored;
  for (std::size_t i = 0; i < STORED; ++i) {
    stored.push_back(make_server("s" + std::to_string(i), "host-" + std::to_string(i)));
  }
  const std::string text = *base::json::to_valid_pretty_text(ServerStore{std::move(stored)});
  write_file(path(), text);
  // However long this busy machine takes from the editor's write to the
  // addition's read, the half file counts as one still being written.
  config::storage::detail::set_settling(std::chrono::hours(1));
  {
    InPlaceEditor editor(path(), text);
    editor.write_first(text.size() / 2);
    auto added = server::add_server(handle(), make_server("new", "new-host"));
    config::storage::detail::set_settling(config::storage::detail::SETTLING);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().message.rfind(
                  "Not saved: " + config::storage::quoted(path()) + " was changed from outside", 0),
              0u)
        << added.error().message;
    editor.write_rest();
  }
  EXPECT_EQ(read_file(path()), text);
  EXPECT_TRUE(testing_support::kept_aside(app.data_dir(), "servers.json").empty());
  ASSERT_TRUE(server::add_server(handle(), make_server("new", "new-host")));
  EXPECT_EQ(lost(), 0u);
  EXPECT_EQ(ids().size(), STORED + 1);
}

// An editor stalled halfway through a rewrite in place (long enough that the
// half file could be a damaged one), which finishes while the first addition
// of the run writes: after its read, between its check and its replace, or
// after the replace took the file out of its place. The addition goes to the
// finished file, which keeps every server.
TEST(ServerStoreStalledEditTest, ARewriteFinishedDuringTheFirstWriteKeepsItsServers) {
  using config::storage::WriteStep;
  constexpr std::size_t STORED = 200;
  std::vector<Server> stored;
  for (std::size_t i = 0; i < STORED; ++i) {
    stored.push_back(make_server("s" + std::to_string(i), "host-" + std::to_string(i)));
  }
  const std::string text = *base::json::to_valid_pretty_text(ServerStore{std::move(stored)});
#ifndef _WIN32
  const WriteStep steps[] = {WriteStep::Read, WriteStep::Checked, WriteStep::Replaced};
#else
  // Windows replaces no file that an editor holds open.
  const WriteStep steps[] = {WriteStep::Read};
#endif
  for (const WriteStep finish : steps) {
    SCOPED_TRACE(static_cast<int>(finish));
    testing_support::TestApp app;  // a run that has not seen the file
    const fs::path path = app.data_dir() / "servers.json";
    write_file(path, text);
    std::optional<InPlaceEditor> editor(std::in_place, path, text);
    editor->write_first(text.size() / 2);
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1));
    config::storage::set_write_hook([&](const fs::path& at, WriteStep step) {
      if (at != path || step != finish || !editor) return;
      editor->write_rest();
      editor.reset();
    });
    auto added = server::add_server(app.handle(), make_server("new", "new-host"));
    config::storage::set_write_hook(nullptr);
    ASSERT_TRUE(added) << added.error().message;
    EXPECT_FALSE(editor);
    EXPECT_EQ(server::list_servers(app.handle())->size(), STORED + 1);
    EXPECT_TRUE(testing_support::kept_aside(app.data_dir(), "servers.json").empty());
  }
}

TEST_F(ServerStoreOpsTest, ConcurrentAddsAreNotLost) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        ASSERT_TRUE(server::add_server(handle(), make_server(id, "host-" + id)));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(server::list_servers(handle())->size(), 80u);
}

}  // namespace
