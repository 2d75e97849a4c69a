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
// one of the path words that stay readable. A shape cannot tell a token of
// letters ("abcdefghijkl"), digits ("483920") or words joined by dots
// ("tok.en.x") from a word, so only a fixed list stays (url_path_words.json,
// which the page reads too): "sub", "api", "v1", "clash", "link", "config"
// and the like, and one of them with the suffix of a document (".txt",
// ".yaml", ".yml", ".json": "sub.txt", "clash.yaml"). An empty segment stays
// too; anything else is taken for a token.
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
