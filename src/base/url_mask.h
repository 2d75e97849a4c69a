#pragma once

// Addresses as messages and log lines quote them. Feed and request addresses
// often carry an access token in their user part, their query or a segment of
// their path; none of them is quoted back. The page masks addresses by the same
// rule (both test suites read testdata/url_masks.json).

#include <string>
#include <string_view>

namespace base::url_mask {

inline constexpr std::string_view MASK = "***";

// Whether a path segment may be an access token, that is, whether it is not
// an ordinary path word. An ordinary segment is empty, or words joined by
// single '-', '_' or '.', each word 1 to 13 lowercase ASCII letters and
// digits with the digits in one run at most: "sub", "api", "v1", "v2ray",
// "clash-verge", "sub.txt", "generate_204". Anything else is taken for a
// token: a capital letter (random letters have some), a longer word, letters
// and digits mixed ("k3x9m2p7", hex, UUIDs), any other character ('~', '%',
// '+', '=', text outside ASCII), a separator at either end or doubled.
bool looks_like_token(std::string_view segment);

// `url` with a non-empty user part (up to the last "@" of the authority), a
// non-empty query and every path segment that looks like a token replaced by
// "***"; the scheme, host, port, other segments and fragment stay. Text without
// "scheme://" has no authority: its path and query are masked alike.
std::string mask_url(std::string_view url);

// `text` with every address in it masked as mask_url masks it. An address
// starts at a scheme followed by "://" and runs to the next white space,
// quote, "<", ">" or control character, less the punctuation that ends it
// ('.', ',', ':', ';', '!', ')', ']').
std::string mask_urls_in_text(std::string_view text);

}  // namespace base::url_mask
