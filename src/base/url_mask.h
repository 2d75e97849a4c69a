#pragma once

// Addresses as messages and log lines quote them. Feed and request addresses
// often carry an access token in their user part, their query or a segment of
// their path; none of them is quoted back. The page masks addresses by the same
// rule (both test suites read testdata/url_masks.json).

#include <string>
#include <string_view>

namespace base::url_mask {

inline constexpr std::string_view MASK = "***";

// Whether a path segment looks like an access token: at least 16 characters,
// all of them ASCII letters, digits, '-', '_', '+' or '=', with at least one
// letter and at least one digit (hex digests, UUIDs, Base64 text).
bool looks_like_token(std::string_view segment);

// `url` with a non-empty user part (up to the last "@" of the authority), a
// non-empty query and every path segment that looks like a token replaced by
// "***"; the scheme, host, port, other segments and fragment stay. Text without
// "scheme://" has no authority: its path and query are masked alike.
std::string mask_url(std::string_view url);

// `text` with every address in it masked as mask_url masks it. An address
// starts at a scheme followed by "://" and runs to the next white space,
// quote, "<", ">" or control character.
std::string mask_urls_in_text(std::string_view text);

}  // namespace base::url_mask
