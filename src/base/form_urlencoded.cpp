/*
 * Cuts a query into name and value pairs, in their order and with repeated names kept. Both halves
 * are decoded only after the cuts, so an escaped %26 or %3D stays part of the text.
 */
#include "base/form_urlencoded.h"

#include "base/percent.h"
#include "base/utf8.h"

namespace base::form_urlencoded {
namespace {

std::string decode_part(std::string_view part) {
  return utf8::to_lossy_owned(percent::decode_bytes(part, percent::Plus::AsSpace));
}

}  // namespace

Pairs parse(std::string_view query) {
  Pairs pairs;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view piece = query.substr(start, end - start);
    if (!piece.empty()) {
      const std::size_t equals = piece.find('=');
      if (equals == std::string_view::npos) {
        pairs.emplace_back(decode_part(piece), std::string());
      } else {
        pairs.emplace_back(decode_part(piece.substr(0, equals)),
                           decode_part(piece.substr(equals + 1)));
      }
    }
    // The last piece leaves start at size + 1, which ends the loop.
    start = end + 1;
  }
  return pairs;
}

}  // namespace base::form_urlencoded
