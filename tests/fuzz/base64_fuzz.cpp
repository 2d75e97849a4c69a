// Feeds arbitrary bytes to the strict Base64 decoder and the UTF-8 helpers.
// A strict decoder accepts exactly one text per byte string, so every decoded
// result must encode back to the very input; encoding any bytes must decode
// back to them; lossy UTF-8 output is always valid and equals valid input.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/unicode.h"
#include "base/utf8.h"

namespace {

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "base64_fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using base::base64::Alphabet;
  using base::base64::Padding;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  for (Padding padding : {Padding::Canonical, Padding::None}) {
    for (Alphabet alphabet : {Alphabet::Standard, Alphabet::UrlSafe}) {
      auto decoded = base::base64::decode(input, padding, alphabet);
      if (decoded) {
        check(base::base64::encode(*decoded, padding, alphabet) == input,
              "decoded text does not encode back to the input");
      } else {
        check(!decoded.error().message.empty(), "empty error message");
      }
      const std::string encoded = base::base64::encode(input, padding, alphabet);
      auto back = base::base64::decode(encoded, padding, alphabet);
      check(back.has_value() && *back == input, "encoded bytes do not decode back");
    }
  }

  // Optional padding accepts what either strict mode accepts, with its bytes.
  for (Alphabet alphabet : {Alphabet::Standard, Alphabet::UrlSafe}) {
    auto canonical = base::base64::decode(input, Padding::Canonical, alphabet);
    auto none = base::base64::decode(input, Padding::None, alphabet);
    auto optional = base::base64::decode(input, Padding::Optional, alphabet);
    check(optional.has_value() == (canonical || none), "optional padding differs from both");
    check(!optional || *optional == (canonical ? *canonical : *none),
          "optional padding gives other bytes");
  }

  const bool valid = base::utf8::is_valid(input);
  check(base::utf8::to_lossy_owned(std::string(input)) == base::utf8::to_lossy(input),
        "the two lossy forms differ");
  const std::string lossy = base::utf8::to_lossy(input);
  check(base::utf8::is_valid(lossy), "lossy output is not valid UTF-8");
  check(valid == (lossy == input), "lossy changes valid input or keeps invalid input");
  const std::string_view trimmed = base::unicode::trim_white_space(input);
  check(trimmed.size() <= input.size(), "trim grew the text");
  return 0;
}
