#include "base/percent.h"

#include "base/hex.h"

namespace base::percent {
std::string decode_bytes(std::string_view text, Plus plus) {
  // Text without an escape (or a plus to read) comes back as it is.
  std::size_t first = 0;
  while (first < text.size() && text[first] != '%' && (text[first] != '+' || plus == Plus::Keep)) {
    ++first;
  }
  if (first == text.size()) return std::string(text);
  // Decoding never lengthens the text: written in place into room for all of it.
  std::string out(text.size(), '\0');
  text.copy(out.data(), first);
  char* written = out.data() + first;
  const char* in = text.data();
  const std::size_t size = text.size();
  for (std::size_t i = first; i < size; ++i) {
    const char c = in[i];
    if (c == '%' && i + 2 < size) {
      const int high = base::hex_value(in[i + 1]);
      const int low = base::hex_value(in[i + 2]);
      if (high >= 0 && low >= 0) {
        *written++ = static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    *written++ = c == '+' && plus == Plus::AsSpace ? ' ' : c;
  }
  out.resize(static_cast<std::size_t>(written - out.data()));
  return out;
}

bool escapes_well_formed(std::string_view text) {
  for (std::size_t i = text.find('%'); i != std::string_view::npos; i = text.find('%', i + 3)) {
    if (i + 2 >= text.size() || base::hex_value(text[i + 1]) < 0 ||
        base::hex_value(text[i + 2]) < 0) {
      return false;
    }
  }
  return true;
}

}  // namespace base::percent
