#include "base/percent.h"

#include "base/hex.h"

namespace base::percent {
std::string decode_bytes(std::string_view text, Plus plus) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Runs without escapes (or pluses to read) are copied whole.
    std::size_t run = i;
    while (run < text.size() && text[run] != '%' && (text[run] != '+' || plus == Plus::Keep)) {
      ++run;
    }
    out.append(text.substr(i, run - i));
    if (run == text.size()) break;
    i = run;
    const char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      const int high = base::hex_value(text[i + 1]);
      const int low = base::hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(c == '+' && plus == Plus::AsSpace ? ' ' : c);
  }
  return out;
}

}  // namespace base::percent
