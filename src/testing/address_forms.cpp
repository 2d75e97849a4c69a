/*
 * Builds the table that pairs each spelling of a server address with the form to dial or with the
 * refusal expected for it. Accepted rows fill the second column and leave the message null;
 * refused rows do the reverse. Rows for unspecified addresses also fill the fourth column with the
 * literal to dial. The groups run from IP literals through host names to refused forms, with near
 * misses placed to show which rule answers.
 */
#include "testing/address_forms.h"

namespace testing_support {

std::vector<AddressForm> address_forms() {
  // Static because rows keep `c_str()` pointers into these strings, and the returned table
  // outlives the call. The parentheses choose the constructor that repeats a character 63 times,
  // the longest label allowed.
  static const std::string LABEL_63(63, 'b');
  // Three labels of 63, three dots and a last label of 61 make 189 + 3 + 61 = 253. Adding one "b"
  // gives 254 with a last label of 62, so that row breaks the total length rule and no label rule.
  static const std::string NAME_253 =
      LABEL_63 + "." + LABEL_63 + "." + LABEL_63 + "." + std::string(61, 'b');
  // 254 characters, yet accepted: the closing root dot does not count towards the limit.
  static const std::string NAME_253_ROOTED = NAME_253 + ".";
  // Percent escapes are decoded before this check, so `%00` lands here just like a raw control
  // character. Spaces at either end are refused, not trimmed.
  const char* const SPACE = "Server address has a space or a control character";
  const char* const NOT_A_NAME =
      "Server address is not a host name (it holds a port, a path or a URL)";
  // `a%2Ab` decodes to `a*b` and gets the same refusal. A zone after an IPv4 literal ends up here
  // too, since zones belong to IPv6.
  const char* const CHARACTER =
      "Server address has a character other than letters, digits, '-', '_' and '.'";
  // A hyphen inside a label is fine, as `a-b.1-2.example` shows.
  const char* const HYPHEN = "Server address has a label that begins or ends with '-'";
  const char* const DIGITS =
      "Server address is digits and dots but not an IP address in its standard form";
  // A single dot at the very end is no empty label; `edge_1.example.net.` is accepted with its
  // dot.
  const char* const EMPTY_LABEL = "Server address has an empty label";
  // Applies to the IPv4-mapped and zoned spellings as well. `0.0.0.0.` gets the digits message
  // instead, because the closing dot stops it from being a literal.
  const char* const UNSPECIFIED =
      "Server address is an unspecified address (0.0.0.0 or ::): it names this machine, not a "
      "server";
  // Accepted literals lose their brackets and have `%25` turned into `%`, but are not shortened:
  // `0:0:0:0:0:0:0:1` stays as written. In `[fe80::1%251]` the escape is `%25` and the zone is 1.
  // ASCII names keep their letter case, while names with other letters become lower-case `xn--`
  // labels.
  return {
      // IP literals.
      {"127.0.0.1", "127.0.0.1", nullptr},
      {"[::1]", "::1", nullptr},
      {"::1", "::1", nullptr},
      {"0:0:0:0:0:0:0:1", "0:0:0:0:0:0:0:1", nullptr},
      {"::ffff:127.0.0.1", "::ffff:127.0.0.1", nullptr},
      {"::ffff:7f00:1", "::ffff:7f00:1", nullptr},
      {"[127.0.0.1]", "127.0.0.1", nullptr},
      // Zoned: the zone after "%", or after "%25" as a URL writes it.
      {"fe80::1%lo", "fe80::1%lo", nullptr},
      {"[fe80::1%lo]", "fe80::1%lo", nullptr},
      {"fe80::1%25lo", "fe80::1%lo", nullptr},
      {"[fe80::1%25lo]", "fe80::1%lo", nullptr},
      {"fe80::1%1", "fe80::1%1", nullptr},  // by number: the loopback device is the first
      {"[fe80::1%251]", "fe80::1%1", nullptr},
      // Host names.
      {"Edge.Example.net", "Edge.Example.net", nullptr},
      {"edge_1.example.net.", "edge_1.example.net.", nullptr},
      {"_service.example.net", "_service.example.net", nullptr},
      {"a-b.1-2.example", "a-b.1-2.example", nullptr},
      {"1.2.3.a", "1.2.3.a", nullptr},
      {"xn--e1afmkfd.xn--p1ai", "xn--e1afmkfd.xn--p1ai", nullptr},
      {"%D0%BF%D1%80%D0%B8%D0%BC%D0%B5%D1%80.%D1%80%D1%84", "xn--e1afmkfd.xn--p1ai", nullptr},
      {"\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80.\xD1\x80\xD1\x84", "xn--e1afmkfd.xn--p1ai",
       nullptr},
      {"M\xC3\xBCnchen.example", "xn--mnchen-3ya.example", nullptr},
      {NAME_253, NAME_253.c_str(), nullptr},
      {NAME_253_ROOTED, NAME_253_ROOTED.c_str(), nullptr},
      // Left out.
      {"", nullptr, "Server address is empty"},
      {" \t", nullptr, "Server address is empty"},
      {"edge example.net", nullptr, SPACE},
      {" edge.example.net", nullptr, SPACE},
      {"edge.example.net\r\n", nullptr, SPACE},
      {"edge%00.example.net", nullptr, SPACE},
      {"edge.example.net\x7f", nullptr, SPACE},
      {"edge.example.net:443", nullptr, NOT_A_NAME},
      {"[::1]:443", nullptr, NOT_A_NAME},
      {"https://edge.example.net/path", nullptr, NOT_A_NAME},
      {"user@edge.example.net", nullptr, NOT_A_NAME},
      {"*.example.com", nullptr, CHARACTER},
      {"a!b.example", nullptr, CHARACTER},
      {"a,b.example", nullptr, CHARACTER},
      {"a*b.example", nullptr, CHARACTER},
      {"a%2Ab.example", nullptr, CHARACTER},
      {"127.0.0.1%lo", nullptr, CHARACTER},
      {"-lead.example", nullptr, HYPHEN},
      {"trail-.example", nullptr, HYPHEN},
      {"1.2.3", nullptr, DIGITS},
      {"0", nullptr, DIGITS},
      {"127.0.0.1.", nullptr, DIGITS},
      {"127.1", nullptr, DIGITS},
      {"010.0.0.1", nullptr, DIGITS},
      {NAME_253 + "b", nullptr, "Server address is longer than 253 characters"},
      {std::string(64, 'b') + ".example", nullptr,
       "Server address has a label longer than 63 characters"},
      {"edge..example.net", nullptr, EMPTY_LABEL},
      {".example.net", nullptr, EMPTY_LABEL},
      {"%FF.example", nullptr, "Server address is not UTF-8 text"},
      {"%E2%98%95.example", nullptr,
       "Server address has no ASCII form: string contains a disallowed character"},
      {"\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80%00.example", nullptr,
       "Server address has no ASCII form: the name holds a NUL character"},
      // Unspecified: any spelling of 0.0.0.0 or ::, which the engine dials as
      // this machine.
      {"0.0.0.0", nullptr, UNSPECIFIED, "0.0.0.0"},
      {"[0.0.0.0]", nullptr, UNSPECIFIED, "0.0.0.0"},
      {"::", nullptr, UNSPECIFIED, "::"},
      {"[::]", nullptr, UNSPECIFIED, "::"},
      {"::0", nullptr, UNSPECIFIED, "::0"},
      {"0:0::0", nullptr, UNSPECIFIED, "0:0::0"},
      {"0:0:0:0:0:0:0:0", nullptr, UNSPECIFIED, "0:0:0:0:0:0:0:0"},
      {"::0.0.0.0", nullptr, UNSPECIFIED, "::0.0.0.0"},
      {"::ffff:0.0.0.0", nullptr, UNSPECIFIED, "::ffff:0.0.0.0"},
      {"[::ffff:0:0]", nullptr, UNSPECIFIED, "::ffff:0:0"},
      {"::%lo", nullptr, UNSPECIFIED, "::%lo"},
      {"[::%25lo]", nullptr, UNSPECIFIED, "::%lo"},
      {"0.0.0.0.", nullptr, DIGITS},
      {"fe80::1%", nullptr, "Server address has an empty IPv6 zone"},
      {"fe80::1%e th0", nullptr,
       "Server address has an IPv6 zone that is not an interface name or number"},
  };
}

}  // namespace testing_support
