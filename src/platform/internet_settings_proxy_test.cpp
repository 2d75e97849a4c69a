// The WinINet proxy values turned into libcurl's settings: pure, so the same
// tables run in both trees.

#include "platform/internet_settings_proxy.h"

#include <gtest/gtest.h>

#include "platform/internet_settings.h"
#include "testing/scratch_internet_settings.h"

namespace {

using platform::InternetProxySettings;
using platform::ProxyChoice;
using Kind = ProxyChoice::Kind;

// The implicit exemptions, as the client passes them to curl.
std::string implicit() { return "localhost,127.0.0.0/8,::1,169.254.0.0/16,fe80::/10"; }

TEST(InternetSettingsProxyTest, ServerListGivesTheProxyForTheRequestScheme) {
  struct Row {
    const char* name;
    bool enabled;
    const char* server;
    const char* url;
    Kind kind;
    const char* proxy;
  };
  const Row rows[] = {
      {"switched off", false, "10.0.0.1:8080", "http://example.com/", Kind::Environment, ""},
      {"on without a server", true, "", "http://example.com/", Kind::Environment, ""},
      {"on with only empty entries", true, "http=;https= ; ", "http://example.com/",
       Kind::Environment, ""},
      {"one proxy for every scheme", true, "10.0.0.1:8080", "https://example.com/x", Kind::Proxy,
       "http://10.0.0.1:8080"},
      {"host without a port", true, "proxy.corp", "http://example.com/", Kind::Proxy,
       "http://proxy.corp:80"},
      {"http:// prefix", true, "http://proxy.corp:3128/", "http://example.com/", Kind::Proxy,
       "http://proxy.corp:3128"},
      {"IPv6 proxy", true, "[2001:db8::1]:8080", "http://example.com/", Kind::Proxy,
       "http://[2001:db8::1]:8080"},
      {"IPv6 proxy without a port", true, "[2001:db8::1]", "http://example.com/", Kind::Proxy,
       "http://[2001:db8::1]:80"},
      {"per scheme, http", true, "http=10.0.0.1:81;https=10.0.0.2:82;socks=10.0.0.3:83",
       "http://example.com/", Kind::Proxy, "http://10.0.0.1:81"},
      {"per scheme, https", true, "http=10.0.0.1:81;https=10.0.0.2:82;socks=10.0.0.3:83",
       "HTTPS://Example.com/", Kind::Proxy, "http://10.0.0.2:82"},
      {"scheme names in any case, spaces around", true, " HTTPS = 10.0.0.2:82 ",
       "https://example.com/", Kind::Proxy, "http://10.0.0.2:82"},
      {"socks when the scheme has no entry", true, "http=10.0.0.1:81;socks=10.0.0.3:83",
       "https://example.com/", Kind::Proxy, "socks4://10.0.0.3:83"},
      {"socks without a port", true, "socks=10.0.0.3", "http://example.com/", Kind::Proxy,
       "socks4://10.0.0.3:1080"},
      {"a scheme entry comes before socks", true, "socks=10.0.0.3:83;http=10.0.0.1:81",
       "http://example.com/", Kind::Proxy, "http://10.0.0.1:81"},
      {"an entry without a scheme before socks", true, "socks=10.0.0.3:83;10.0.0.9:99",
       "https://example.com/", Kind::Proxy, "http://10.0.0.9:99"},
      {"no entry for the scheme", true, "http=10.0.0.1:81;ftp=10.0.0.4:21", "https://example.com/",
       Kind::Direct, ""},
      {"an entry of an unknown form", true, "https=ftp://10.0.0.1:21", "https://example.com/",
       Kind::Direct, ""},
      {"the first of two entries for a scheme", true, "http=10.0.0.1:81;http=10.0.0.2:82",
       "http://example.com/", Kind::Proxy, "http://10.0.0.1:81"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The bypass is empty in every row, so the expected no-proxy list follows from the kind alone.
    const ProxyChoice choice = platform::choose_internet_settings_proxy(
        InternetProxySettings{row.enabled, row.server, ""}, row.url);
    EXPECT_EQ(choice.kind, row.kind);
    EXPECT_EQ(choice.proxy, row.proxy);
    if (row.kind == Kind::Direct) {
      // To libcurl "*" means every host, so a Direct request also passes by a proxy named in the
      // environment variables.
      EXPECT_EQ(choice.no_proxy, "*");
    } else if (row.kind == Kind::Proxy) {
      EXPECT_EQ(choice.no_proxy, implicit());
    }
  }
}

// Names and patterns are listed only when they match the request's host, and then as the host
// itself, in lower case and without a trailing dot. A lone "*", whole addresses and CIDR blocks
// are listed whatever the host is. Listed entries keep their order and the implicit exemptions
// come last.
TEST(InternetSettingsProxyTest, BypassListInCurlSyntaxForTheHost) {
  struct Row {
    const char* name;
    const char* bypass;
    const char* host;
    std::string no_proxy;
  };
  const std::string loopback = implicit();
  const Row rows[] = {
      {"empty: the implicit exemptions", "", "example.com", loopback},
      {"<-loopback> drops them", "<-loopback>", "127.0.0.1", ""},
      {"<local> lists a dotless host", "<local>", "intranet", "intranet," + loopback},
      {"<local> in any case", "<LOCAL>", "Intranet", "intranet," + loopback},
      {"<local> leaves a dotted host", "<local>", "intranet.corp", loopback},
      {"<local> leaves an IPv6 host", "<local>;<-loopback>", "[2001:db8::1]", ""},
      {"exact name", "intranet.corp", "INTRANET.corp", "intranet.corp," + loopback},
      {"exact name leaves subdomains", "corp.example", "www.corp.example", loopback},
      {"leading wildcard takes subdomains", "*.corp.example", "a.b.corp.example",
       "a.b.corp.example," + loopback},
      {"leading wildcard leaves the domain itself", "*.corp.example", "corp.example", loopback},
      {"wildcard in the middle", "build-*.corp", "build-7.corp", "build-7.corp," + loopback},
      {"a trailing dot on the host", "intranet.corp", "intranet.corp.",
       "intranet.corp," + loopback},
      {"a scheme or port on the entry", "http://intranet.corp:8080", "intranet.corp",
       "intranet.corp," + loopback},
      {"the host is listed once", "<local>;db*;*", "db", "db,*," + loopback},
      {"IPv4 address", "10.1.2.3", "example.com", "10.1.2.3," + loopback},
      {"IPv4 trailing wildcards become CIDR", "192.168.*; 10.*.*.*;172.16.5.*", "example.com",
       "192.168.0.0/16,10.0.0.0/8,172.16.5.0/24," + loopback},
      {"IPv4 wildcard in the middle is matched here", "10.*.0.1", "10.20.0.1",
       "10.20.0.1," + loopback},
      {"IPv6 address, bracketed or not", "[2001:db8::1];2001:db8::2", "example.com",
       "2001:db8::1,2001:db8::2," + loopback},
      {"IPv6 wildcard is matched here", "2001:db8:*", "[2001:DB8::5]", "2001:db8::5," + loopback},
      {"everything", "*", "example.com", "*," + loopback},
      {"commas and spaces separate too", "a.corp, b.corp c.corp", "c.corp", "c.corp," + loopback},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(platform::curl_no_proxy(row.bypass, row.host), row.no_proxy);
  }
}

// The host must lose its user info, port and path before the bypass entries are matched:
// "user:pw@intranet:8080" has to become "intranet" for "<local>" to list the bare name. The
// bracketed fe80::1 matches neither entry, and the implicit fe80::/10 covers it for curl.
TEST(InternetSettingsProxyTest, ChoiceTakesTheHostFromTheUrl) {
  // Of the two entries, "intranet" can match only "<local>" and "a.corp" only "*.corp".
  const InternetProxySettings settings{true, "10.0.0.1:8080", "<local>;*.corp"};
  struct Row {
    const char* url;
    std::string no_proxy;
  };
  const Row rows[] = {
      {"http://user:pw@intranet:8080/path?q#f", "intranet," + implicit()},
      {"https://a.corp./", "a.corp," + implicit()},
      {"http://[fe80::1]:81/", implicit()},
      {"http://example.com", implicit()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    EXPECT_EQ(platform::choose_internet_settings_proxy(settings, row.url).no_proxy, row.no_proxy);
  }
}

TEST(InternetSettingsProxyTest, ReadsTheThreeValuesFromTheStore) {
  testing_support::ScratchInternetSettings scratch;
  using platform::SettingType;
  using platform::SettingValue;
  // Encodes text as UTF-16, low byte first, with a two-byte zero at the end. U+00E9 becomes E9 00
  // here and has to come back from the reader as the UTF-8 bytes C3 A9.
  const auto text = [](std::u16string_view value) {
    std::vector<std::uint8_t> bytes;
    for (char16_t unit : value) {
      bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
      bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
  };
  // Nothing stored: switched off.
  EXPECT_EQ(platform::read_internet_proxy_settings(scratch.store()).enabled, false);
  {
    auto key = scratch.store().open(platform::KeyAccess::Write);
    ASSERT_TRUE(key);
    ASSERT_TRUE((*key)->write("ProxyEnable", SettingValue{SettingType::Dword, {1, 0, 0, 0}}));
    ASSERT_TRUE(
        (*key)->write("ProxyServer", SettingValue{SettingType::Sz, text(u"http=10.0.0.1:81")}));
    // ExpandSz has to be accepted as text just as Sz is for ProxyServer.
    ASSERT_TRUE((*key)->write("ProxyOverride",
                              SettingValue{SettingType::ExpandSz, text(u"<local>;h\u00e9.corp")}));
  }
  InternetProxySettings read = platform::read_internet_proxy_settings(scratch.store());
  EXPECT_TRUE(read.enabled);
  EXPECT_EQ(read.server, "http=10.0.0.1:81");
  EXPECT_EQ(read.bypass, "<local>;h\xc3\xa9.corp");

  // A switch of another type or size, and text of another type, count as absent.
  {
    auto key = scratch.store().open(platform::KeyAccess::Write);
    ASSERT_TRUE(key);
    // These are the same four bytes as before under another type, so a reader that went by the
    // bytes alone would still find the proxy switched on.
    ASSERT_TRUE((*key)->write("ProxyEnable", SettingValue{SettingType::Binary, {1, 0, 0, 0}}));
    ASSERT_TRUE((*key)->write("ProxyServer", SettingValue{SettingType::Binary, {'a', 0}}));
  }
  read = platform::read_internet_proxy_settings(scratch.store());
  EXPECT_FALSE(read.enabled);
  EXPECT_EQ(read.server, "");

  // A key that cannot be opened reads as switched off.
  auto missing = platform::make_internet_settings_store(scratch.unopenable_location());
  // The reader returns plain settings and no error, so a failed open shows only as the default
  // values.
  EXPECT_FALSE(platform::read_internet_proxy_settings(*missing).enabled);
}

}  // namespace
