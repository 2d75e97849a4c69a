/*
 * Runs the settings functions against a real config.json in the data directory of a TestApp that
 * each test, or each row or round of some, makes for itself. A test puts text there directly or
 * through update_config, set_last_server_id or modify_config, then checks what get_config returns
 * and often the file's own text as well. The two are checked apart because get_config may itself
 * rewrite the file when it migrates the direct DNS server. Two tests run threads against one file
 * to check that no write undoes another.
 */
#include "config/app_config.h"

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"
#include "config/storage.h"
#include "testing/files.h"
#include "testing/test_app.h"

namespace {

namespace fs = std::filesystem;
using config::app_config::AppConfig;
using config::app_config::RoutingMode;
using testing_support::read_file;
using testing_support::write_file;

const char* FULL = R"({"proxy_port": 2080, "theme": "dark", "language": "de", "autostart": true,
  "minimize_to_tray": false, "routing_mode": "rules", "last_server_id": "s1", "tun_mode": true,
  "dns_remote": "9.9.9.9", "dns_direct": "8.8.4.4", "dns_hijack": true,
  "subscription_refresh_hours": 12})";

TEST(AppConfigTest, DefaultsWithoutFileAndNoFileCreated) {
  testing_support::TestApp app;
  auto config = config::app_config::get_config(app.handle());
  ASSERT_TRUE(config);
  EXPECT_EQ(*config, AppConfig{});
  EXPECT_EQ(config->proxy_port, 1080);
  EXPECT_EQ(config->theme, "system");
  EXPECT_EQ(config->language, "en");
  EXPECT_FALSE(config->autostart);
  EXPECT_TRUE(config->minimize_to_tray);
  EXPECT_EQ(config->routing_mode, RoutingMode::Global);
  EXPECT_FALSE(config->last_server_id);
  EXPECT_TRUE(config->tun_mode);
  EXPECT_EQ(config->dns_remote, "1.1.1.1");
  EXPECT_EQ(config->dns_direct, "77.88.8.8");
  EXPECT_FALSE(config->dns_hijack);
  EXPECT_EQ(config->subscription_refresh_hours, 0);
  EXPECT_FALSE(fs::exists(app.data_dir() / "config.json"));
}

// Compares the whole text, so it fixes the key order of json_fields, the two-space indent, null
// for an empty optional and the absence of a final newline. A new setting must be added here too.
TEST(AppConfigTest, GoldenWrittenForm) {
  testing_support::TestApp app;
  AppConfig config;
  config.last_server_id.reset();
  ASSERT_TRUE(config::app_config::update_config(app.handle(), config));
  EXPECT_EQ(read_file(app.data_dir() / "config.json"),
            "{\n"
            "  \"proxy_port\": 1080,\n"
            "  \"theme\": \"system\",\n"
            "  \"language\": \"en\",\n"
            "  \"autostart\": false,\n"
            "  \"minimize_to_tray\": true,\n"
            "  \"routing_mode\": \"global\",\n"
            "  \"last_server_id\": null,\n"
            "  \"tun_mode\": true,\n"
            "  \"dns_remote\": \"1.1.1.1\",\n"
            "  \"dns_direct\": \"77.88.8.8\",\n"
            "  \"dns_hijack\": false,\n"
            "  \"subscription_refresh_hours\": 0,\n"
            "  \"probe_dns_primary\": \"8.8.8.8:53\",\n"
            "  \"probe_dns_secondary\": \"1.1.1.1:53\",\n"
            "  \"connectivity_url\": \"http://www.gstatic.com/generate_204\",\n"
            "  \"ip_echo_host\": \"ifconfig.co\",\n"
            "  \"leak_check_urls\": [\n"
            "    \"https://api.ipify.org/\",\n"
            "    \"https://ifconfig.me/ip\",\n"
            "    \"https://icanhazip.com/\"\n"
            "  ],\n"
            "  \"update_manifest_url\": \"https://tessal.app/version.json\"\n"
            "}");
}

// Only the required keys are present. A field declared with a default function takes that
// function's value, and one without takes its type's empty value, which is why tun_mode comes out
// false although the record starts it as true.
TEST(AppConfigTest, MissingOptionalKeysTakeTheirReadDefaults) {
  testing_support::TestApp app;
  write_file(app.data_dir() / "config.json",
             R"({"proxy_port": 1, "theme": "t", "language": "l", "autostart": false,
                 "minimize_to_tray": true, "unknown": [1, 2]})");
  auto config = config::app_config::get_config(app.handle());
  ASSERT_TRUE(config);
  EXPECT_FALSE(config->tun_mode);  // Missing reads false, unlike the record's default.
  EXPECT_EQ(config->routing_mode, RoutingMode::Global);
  EXPECT_EQ(config->dns_remote, "1.1.1.1");
  EXPECT_EQ(config->dns_direct, "77.88.8.8");
  EXPECT_EQ(config->subscription_refresh_hours, 0);
  EXPECT_FALSE(config->last_server_id);
  // The outside endpoints take their defaults.
  EXPECT_EQ(config->probe_dns_primary, "8.8.8.8:53");
  EXPECT_EQ(config->probe_dns_secondary, "1.1.1.1:53");
  EXPECT_EQ(config->connectivity_url, "http://www.gstatic.com/generate_204");
  EXPECT_EQ(config->ip_echo_host, "ifconfig.co");
  EXPECT_EQ(config->update_manifest_url, "https://tessal.app/version.json");
  EXPECT_EQ(config->leak_check_urls,
            (std::vector<std::string>{"https://api.ipify.org/", "https://ifconfig.me/ip",
                                      "https://icanhazip.com/"}));
  // Unknown keys survive reads and go at the next write.
  EXPECT_NE(read_file(app.data_dir() / "config.json").find("unknown"), std::string::npos);
  ASSERT_TRUE(config::app_config::update_config(app.handle(), *config));
  EXPECT_EQ(read_file(app.data_dir() / "config.json").find("unknown"), std::string::npos);
}

// One bad key spoils the whole file: get_config still succeeds, returns the plain record defaults
// and reports the cause only in the log.
TEST(AppConfigTest, InvalidFilesReadAsTheRecordDefault) {
  struct Row {
    const char* name;
    std::string text;
    const char* logged;
  };
  std::string full = FULL;
  // Changes the first occurrence of `from` in a copy of FULL. The piece must be there, since
  // std::string::replace throws when find returned npos.
  auto replace = [&](std::string from, std::string to) {
    std::string text = full;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // Each row breaks one thing in an otherwise good file. The numbers are past their types: 300
  // does not fit the 255 of a u8, nor 70000 the 65535 of a u16.
  const Row rows[] = {
      {"required key missing", replace("\"autostart\": true,", ""), "missing field `autostart`"},
      {"refresh hours too large", replace("12}", "300}"), "expected u8"},
      {"port too large", replace("2080", "70000"), "expected u16"},
      {"singular rule word", replace("\"rules\"", "\"rule\""), "unknown variant `rule`"},
      {"duplicate key", replace("\"theme\": \"dark\",", "\"theme\": \"dark\", \"theme\": \"x\","),
       "duplicate field `theme`"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing_support::TestApp app;
    write_file(app.data_dir() / "config.json", row.text);
    // Made before the read so that it sees the read's log lines, and anew for each row so that an
    // earlier row's message cannot satisfy a later one.
    base::log::CaptureSink log;
    auto config = config::app_config::get_config(app.handle());
    ASSERT_TRUE(config);
    // Nothing is kept from the good keys: the port is 1080 again, not the 2080 that most rows
    // still hold.
    EXPECT_EQ(*config, AppConfig{});
    EXPECT_TRUE(log.contains(base::log::Level::Error, row.logged));
  }
}

// The order of the steps matters: set_last_server_id has to run before the first get_config, which
// replaces the old address in the file and would leave nothing to show that the setter does not
// migrate.
TEST(AppConfigTest, DirectDnsMigration) {
  testing_support::TestApp app;
  std::string text = FULL;
  text.replace(text.find("8.8.4.4"), 7, "223.5.5.5");
  write_file(app.data_dir() / "config.json", text);
  // set_last_server_id alone does not migrate.
  ASSERT_TRUE(config::app_config::set_last_server_id(app.handle(), std::string("s2")));
  EXPECT_NE(read_file(app.data_dir() / "config.json").find("\"223.5.5.5\""), std::string::npos);
  auto config = config::app_config::get_config(app.handle());
  ASSERT_TRUE(config);
  EXPECT_EQ(config->dns_direct, "77.88.8.8");
  // The write-back carries the id stored just before it.
  EXPECT_EQ(config->last_server_id, "s2");
  EXPECT_NE(read_file(app.data_dir() / "config.json").find("\"77.88.8.8\""), std::string::npos);

  // A value that merely contains the old address is left alone.
  config->dns_direct = " 223.5.5.5";
  ASSERT_TRUE(config::app_config::update_config(app.handle(), *config));
  // The leading space makes this a different string, and the migration compares the whole value
  // without trimming.
  EXPECT_EQ(config::app_config::get_config(app.handle())->dns_direct, " 223.5.5.5");
}

// The migration's write-back must not undo a change written after get_config
// read the file.
TEST(AppConfigTest, MigrationKeepsAConcurrentLastServerId) {
  testing_support::TestApp app;
  std::string old = FULL;
  old.replace(old.find("8.8.4.4"), 7, "223.5.5.5");
  // The four characters are s1 with its quotes. Starting from null means that an id missing at the
  // end of a round can only be a lost write.
  old.replace(old.find("\"s1\""), 4, "null");
  int lost = 0;
  for (int round = 0; round < 100; ++round) {
    write_file(app.data_dir() / "config.json", old);
    // A starting gate for two threads: each takes one off the count and spins until it is zero, so
    // that the migration and the setter begin as close together as possible.
    std::atomic<int> waiting{2};
    auto start_together = [&] {
      --waiting;
      while (waiting > 0) std::this_thread::yield();
    };
    std::thread reader([&] {
      start_together();
      ASSERT_TRUE(config::app_config::get_config(app.handle()));
    });
    start_together();
    ASSERT_TRUE(config::app_config::set_last_server_id(app.handle(), std::string("chosen")));
    // Both calls must be over before the file is judged, and the thread uses locals of this round
    // by reference.
    reader.join();
    // Read without get_config, which would migrate the value itself and hide a write-back that
    // never happened. The result must be the same in either order: a migration that comes second
    // keeps the new id, and a setter that comes second keeps the migrated address.
    auto stored = config::storage::read_json<AppConfig>(app.data_dir() / "config.json");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->dns_direct, "77.88.8.8");
    // Counted instead of asserted, so that a failure shows how many of the 100 rounds lost the id.
    if (stored->last_server_id != "chosen") ++lost;
  }
  EXPECT_EQ(lost, 0);
}

// Port 0 and empty DNS addresses are stored and read back as they are. The defaults stand in for
// missing keys, not for empty values.
TEST(AppConfigTest, UpdateStoresValuesUnchangedAndLastServerIdRoundTrips) {
  testing_support::TestApp app;
  AppConfig config;
  config.proxy_port = 0;
  config.dns_remote = "";
  config.dns_direct = "";
  ASSERT_TRUE(config::app_config::update_config(app.handle(), config));
  EXPECT_EQ(*config::app_config::get_config(app.handle()), config);
  ASSERT_TRUE(config::app_config::set_last_server_id(app.handle(), std::string("abc")));
  EXPECT_EQ(config::app_config::get_config(app.handle())->last_server_id, "abc");
  ASSERT_TRUE(config::app_config::set_last_server_id(app.handle(), std::nullopt));
  EXPECT_NE(read_file(app.data_dir() / "config.json").find("\"last_server_id\": null"),
            std::string::npos);
}

// All rows share one app and run in order. The first is stored, and each later one must be refused
// and leave the first row's addresses in the file.
TEST(AppConfigTest, LeakCheckAddressesMustBeWebAddresses) {
  testing_support::TestApp app;
  struct Row {
    const char* name;
    std::vector<std::string> urls;
    const char* refused;  // null: stored
  };
  // Entries are counted from 1 in the message, so the file address in second place is entry 2. The
  // message never repeats the entry's text, as the row with a secret shows.
  const Row rows[] = {
      {"loopback servers of a test", {"http://127.0.0.1:8080/", "https://[::1]:8443/ip"}, nullptr},
      {"none", {}, "leak_check_urls needs at least one address"},
      {"a file",
       {"https://api.ipify.org/", "file:///etc/passwd"},
       "leak_check_urls: entry 2 is not an http or https address"},
      {"another scheme",
       {"ftp://example.org/ip"},
       "leak_check_urls: entry 1 is not an http or https address"},
      {"no host", {"https://"}, "leak_check_urls: entry 1 is not an http or https address"},
      {"not an address, holding a secret",
       {"token s3cr3t"},
       "leak_check_urls: entry 1 is not an http or https address"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AppConfig config;
    config.leak_check_urls = row.urls;
    Result<void> stored = config::app_config::update_config(app.handle(), config);
    if (row.refused == nullptr) {
      ASSERT_TRUE(stored) << stored.error().message;
      EXPECT_EQ(config::app_config::get_config(app.handle())->leak_check_urls, row.urls);
    } else {
      ASSERT_FALSE(stored);
      EXPECT_EQ(stored.error().message, row.refused);
      // The stored settings stay as they were.
      EXPECT_EQ(config::app_config::get_config(app.handle())->leak_check_urls, rows[0].urls);
    }
  }
}

// With no file the setter starts from AppConfig{}, so tun_mode is stored as true. It would read as
// false from a file that merely lacked the key.
TEST(AppConfigTest, SetLastServerIdWithoutFileStartsFromDefaults) {
  testing_support::TestApp app;
  ASSERT_TRUE(config::app_config::set_last_server_id(app.handle(), std::string("x")));
  AppConfig expected;
  expected.last_server_id = "x";
  EXPECT_EQ(*config::app_config::get_config(app.handle()), expected);
}

// Four threads add 1 to the port 25 times each, starting from the default 1080 as there is no
// file. One change made on a stale read would leave the port below 1180.
TEST(AppConfigTest, ConcurrentModificationsAreNotLost) {
  testing_support::TestApp app;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        ASSERT_TRUE(config::app_config::modify_config(app.handle(), [](AppConfig& c) {
          c.proxy_port = static_cast<std::uint16_t>(c.proxy_port + 1);
        }));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(config::app_config::get_config(app.handle())->proxy_port, 1080 + 100);
}

// Settings that cannot be read as text read as the defaults, and the next
// write of the settings keeps the old file aside instead of replacing it.
TEST(AppConfigTest, NonUtf8FileReadsAsTheDefaultsAndIsKeptAsideByTheNextWrite) {
  testing_support::TestApp app;
  std::string text = FULL;
  // The byte e9 followed by a quote is not valid UTF-8, while the rest of the text stays
  // well-formed.
  text.replace(text.find("\"de\""), 4, "\"d\xe9\"");
  testing_support::write_settled_file(app.data_dir() / "config.json", text);
  auto read = config::app_config::get_config(app.handle());
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, AppConfig{});
  ASSERT_TRUE(config::app_config::set_last_server_id(app.handle(), "s1"));
  EXPECT_EQ(testing_support::kept_aside(app.data_dir(), "config.json"),
            std::vector<std::string>{text});
  // The file is readable again after the first write, so this second write sets nothing more aside
  // and the list still holds the one old text.
  ASSERT_TRUE(config::app_config::update_config(app.handle(), AppConfig{}));
  EXPECT_EQ(testing_support::kept_aside(app.data_dir(), "config.json"),
            std::vector<std::string>{text});
  EXPECT_EQ(*config::app_config::get_config(app.handle()), AppConfig{});
}

TEST(AppConfigTest, DataDirFailurePassesThrough) {
  testing_support::TestApp app;
  app.fail_data_dir("resolver broke");
  // get_config returns another Result type, so its error is moved into a Result<void> to fit the
  // same list as the two writers. All three must pass the message on unchanged.
  for (auto result : {config::app_config::get_config(app.handle()).has_value()
                          ? Result<void>()
                          : Result<void>(config::app_config::get_config(app.handle()).error()),
                      config::app_config::update_config(app.handle(), AppConfig{}),
                      config::app_config::set_last_server_id(app.handle(), std::nullopt)}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Failed to get app data dir: resolver broke");
  }
}

}  // namespace
