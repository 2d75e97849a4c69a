#include "base/url_mask.h"

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#ifndef TESSAL_URL_MASKS_DATA
#define TESSAL_URL_MASKS_DATA ""
#endif

namespace {

using base::url_mask::looks_like_token;
using base::url_mask::mask_url;
using base::url_mask::mask_urls_in_text;

// The table the page's tests read too.
nlohmann::json vectors() {
  std::ifstream file(TESSAL_URL_MASKS_DATA, std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  return nlohmann::json::parse(content.str(), nullptr, false);
}

TEST(UrlMaskTest, TokenSegmentsByTheSharedRule) {
  const nlohmann::json table = vectors();
  ASSERT_TRUE(table.is_object()) << "not readable: " << TESSAL_URL_MASKS_DATA;
  ASSERT_FALSE(table["segments"].empty());
  for (const auto& row : table["segments"]) {
    EXPECT_EQ(looks_like_token(row[0].get<std::string>()), row[1].get<bool>()) << row[0];
  }
}

TEST(UrlMaskTest, AddressesByTheSharedTable) {
  const nlohmann::json table = vectors();
  ASSERT_TRUE(table.is_object()) << "not readable: " << TESSAL_URL_MASKS_DATA;
  ASSERT_FALSE(table["urls"].empty());
  for (const auto& row : table["urls"]) {
    const std::string url = row[0].get<std::string>();
    const std::string masked = row[1].get<std::string>();
    EXPECT_EQ(mask_url(url), masked) << url;
    // Masked again, it stays; quoted in a text, an address with its scheme is masked alike.
    EXPECT_EQ(mask_url(masked), masked) << url;
    if (url.find("://") == std::string::npos) continue;
    EXPECT_EQ(mask_urls_in_text("Get \"" + url + "\": EOF"), "Get \"" + masked + "\": EOF") << url;
  }
}

TEST(UrlMaskTest, AddressesInsideText) {
  struct Row {
    const char* text;
    const char* masked;
  };
  const Row rows[] = {
      {"no address here: a?b=c", "no address here: a?b=c"},
      {R"(ERROR [123 0ms] connection: open connection to example.com:80 using outbound/vless[proxy]: Get "http://example.com/ip?token=s3cr3t": EOF)",
       R"(ERROR [123 0ms] connection: open connection to example.com:80 using outbound/vless[proxy]: Get "http://example.com/***?***": EOF)"},
      {"two: https://a.example/x?k=1 and wss://b.example/0123456789abcdef/ws?ed=2048 end",
       "two: https://a.example/***?*** and wss://b.example/***/***?*** end"},
      {"at the end http://u:p@c.example", "at the end http://***@c.example"},
      {"bare ://x?y=1 stays", "bare ://x?y=1 stays"},
      {"dial wss://b.example/priv/ws: timeout, see https://a.example/sub.",
       "dial wss://b.example/***/***: timeout, see https://a.example/sub."},
      {"(at https://a.example/s/k3x9m2p7), then https://a.example/x?t=1;",
       "(at https://a.example/s/***), then https://a.example/***?***;"},
  };
  for (const Row& row : rows) EXPECT_EQ(mask_urls_in_text(row.text), row.masked) << row.text;
}

}  // namespace
