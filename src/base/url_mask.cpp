#include "base/url_mask.h"

#include <algorithm>
#include <iterator>

namespace base::url_mask {
namespace {

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_scheme_char(char c) {
  return is_letter(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
}

// The length of "scheme://" at the start of `text`, or 0.
std::size_t scheme_length(std::string_view text) {
  if (text.empty() || !is_letter(text.front())) return 0;
  std::size_t i = 1;
  while (i < text.size() && is_scheme_char(text[i])) ++i;
  return text.substr(i).starts_with("://") ? i + 3 : 0;
}

bool ends_address(char c) {
  return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '"' || c == '\'' || c == '<' ||
         c == '>' || c == '`';
}

bool closes_clause(char c) {
  return c == '.' || c == ',' || c == ':' || c == ';' || c == '!' || c == ')' || c == ']';
}

// PATH_WORDS and PATH_WORD_SUFFIXES, from url_path_words.json.
#include "base/url_path_words.inc"

bool is_path_word(std::string_view segment) {
  return std::find(std::begin(PATH_WORDS), std::end(PATH_WORDS), segment) != std::end(PATH_WORDS);
}

}  // namespace

bool looks_like_token(std::string_view segment) {
  if (segment.empty() || is_path_word(segment)) return false;
  for (const std::string_view suffix : PATH_WORD_SUFFIXES) {
    if (segment.size() > suffix.size() && segment.ends_with(suffix) &&
        is_path_word(segment.substr(0, segment.size() - suffix.size()))) {
      return false;
    }
  }
  return true;
}

std::string mask_url(std::string_view url) {
  const std::size_t hash = url.find('#');
  const std::size_t end = hash == std::string_view::npos ? url.size() : hash;
  // A "?" inside the fragment starts no query.
  const std::size_t question = url.substr(0, end).find('?');
  const std::string_view before_query = url.substr(0, std::min(question, end));

  std::string out;
  out.reserve(url.size());
  std::size_t path_start = 0;
  if (const std::size_t scheme = scheme_length(before_query); scheme > 0) {
    const std::size_t authority_end = std::min(before_query.find('/', scheme), before_query.size());
    const std::string_view authority = before_query.substr(scheme, authority_end - scheme);
    const std::size_t at = authority.rfind('@');
    out.append(before_query.substr(0, scheme));
    if (at != std::string_view::npos && at > 0) {
      out.append(MASK).append(authority.substr(at));
    } else {
      out.append(authority);
    }
    path_start = authority_end;
  }
  for (std::size_t start = path_start; start <= before_query.size();) {
    std::size_t slash = before_query.find('/', start);
    if (slash == std::string_view::npos) slash = before_query.size();
    const std::string_view segment = before_query.substr(start, slash - start);
    if (start > path_start) out.push_back('/');
    out.append(looks_like_token(segment) ? MASK : segment);
    start = slash + 1;
  }
  if (question != std::string_view::npos && question < end) {
    out.push_back('?');
    if (question + 1 < end) out.append(MASK);
  }
  out.append(url.substr(end));
  return out;
}

std::string mask_urls_in_text(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  for (std::size_t at = text.find("://"); at != std::string_view::npos;
       at = text.find("://", at + 3)) {
    std::size_t start = at;
    while (start > copied && is_scheme_char(text[start - 1])) --start;
    while (start < at && !is_letter(text[start])) ++start;
    if (start == at) continue;
    std::size_t stop = at + 3;
    while (stop < text.size() && !ends_address(text[stop])) ++stop;
    // The punctuation of the text around it ("...: timeout", "see ... .") is
    // not the address's.
    while (stop > at + 3 && closes_clause(text[stop - 1])) --stop;
    out.append(text.substr(copied, start - copied));
    out.append(mask_url(text.substr(start, stop - start)));
    copied = stop;
    at = stop > 3 ? stop - 3 : stop;
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

}  // namespace base::url_mask
