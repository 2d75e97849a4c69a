/*
 * Pins the text rules of the address functions with two tables, one of literals with the exact
 * text they are formatted back to, one of near misses that must be refused, and with a few direct
 * checks of bracket stripping. SCOPED_TRACE names the row when a check in a loop fails.
 */
#include "base/ip_address.h"

#include <gtest/gtest.h>

namespace {

TEST(IpAddressTest, ParsesAndFormatsLiterals) {
  struct Row {
    const char* text;
    const char* formatted;
  };
  const Row rows[] = {
      {"0.0.0.0", "0.0.0.0"},
      {"127.0.0.1", "127.0.0.1"},
      {"255.255.255.255", "255.255.255.255"},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"2001:DB8::1", "2001:db8::1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // the longest run
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the first of equal runs
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"::FFFF:c000:0280", "::ffff:192.0.2.128"},
      {"::1.2.3.4", "::102:304"},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
      {"fe80::1", "fe80::1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    auto address = base::ip::parse(row.text);
    // An assertion rather than an expectation, since the next line dereferences the optional.
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(base::ip::to_string(*address), row.formatted);
  }
  EXPECT_EQ(base::ip::parse_v4("10.1.2.3"), base::ip::Address::v4(10, 1, 2, 3));
  EXPECT_EQ(base::ip::to_string_hex_groups(*base::ip::parse("::ffff:127.0.0.1")), "::ffff:7f00:1");
}

TEST(IpAddressTest, RejectsLooseLiterals) {
  // The rows go through parse, so they must fail as IPv4 and as IPv6 alike. "1::2:3:4:5:6:7:8" is
  // refused because its eight groups leave "::" nothing to stand for.
  const char* rejected[] = {
      "",
      "1.2.3",
      "1.2.3.4.5",
      "01.2.3.4",
      "1.2.3.256",
      "1.2.3.-1",
      "1.2.3.4 ",
      " 1.2.3.4",
      "0x7f.0.0.1",
      "2130706433",
      "1..2.3",
      "1.2.3.4.",
      ":",
      ":::",
      "1:2:3:4:5:6:7",
      "1:2:3:4:5:6:7:8:9",
      "1::2:3:4:5:6:7:8",
      "1:::2",
      "::1::",
      ":1::",
      "1:",
      "12345::",
      "g::",
      "[::1]",
      "fe80::1%eth0",
      "::1.2.3",
      "::1.2.3.4:5",
      "1:2:3:4:5:6:7:1.2.3.4",
      "::01.2.3.4",
  };
  for (const char* text : rejected) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(base::ip::parse(text).has_value());
  }
}

TEST(IpAddressTest, StripBracketsOnlyAroundIpv6) {
  EXPECT_EQ(base::ip::strip_brackets("[2001:db8::1]"), "2001:db8::1");
  EXPECT_EQ(base::ip::strip_brackets("[example.com]"), "[example.com]");
  // The inside is empty, which parse_v6 refuses for having no groups and no "::".
  EXPECT_EQ(base::ip::strip_brackets("[]"), "[]");
  EXPECT_EQ(base::ip::strip_brackets("::1"), "::1");
  EXPECT_EQ(base::ip::strip_brackets("["), "[");
}

}  // namespace
