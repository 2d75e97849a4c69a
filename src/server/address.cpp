#include "server/address.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/ip_address.h"
#include "base/percent.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "platform/idna.h"

namespace server {
namespace {

constexpr std::size_t MAX_NAME = 253;
constexpr std::size_t MAX_LABEL = 63;

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool is_space_or_control(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte <= 0x20 || byte == 0x7f;
}

// Percent escapes decoded, then the IDNA ASCII form of a name that is not
// ASCII. `field` names the value in the errors.
Result<std::string> ascii_form(std::string_view text, std::string_view field) {
  std::string decoded = text.find('%') == std::string_view::npos
                            ? std::string(text)
                            : base::percent::decode_bytes(text);
  if (is_ascii(decoded)) return decoded;
  if (!base::utf8::is_valid(decoded)) return Error{fmt::format("{} is not UTF-8 text", field)};
  auto ascii = platform::idna_to_ascii(decoded);
  if (!ascii) return Error{fmt::format("{} has no ASCII form: {}", field, ascii.error().message)};
  return std::move(*ascii);
}

}  // namespace

Result<std::string> dialable_address(std::string_view address) {
  if (base::unicode::trim_white_space(address).empty()) return Error{"Server address is empty"};
  if (base::ip::parse(address)) return std::string(address);
  if (const std::string_view bare = base::ip::strip_brackets(address); bare != address) {
    return std::string(bare);
  }
  auto name = ascii_form(address, "Server address");
  if (!name) return name.error();
  if (std::any_of(name->begin(), name->end(), is_space_or_control)) {
    return Error{"Server address has a space or a control character"};
  }
  if (name->find_first_of(":/\\@?#[]") != std::string::npos) {
    return Error{"Server address is not a host name (it holds a port, a path or a URL)"};
  }
  // One final dot names the root; it counts in neither bound.
  std::string_view labels = *name;
  if (labels.ends_with('.')) labels.remove_suffix(1);
  if (labels.size() > MAX_NAME) {
    return Error{fmt::format("Server address is longer than {} characters", MAX_NAME)};
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = labels.find('.', start);
    const std::size_t length = (dot == std::string_view::npos ? labels.size() : dot) - start;
    if (length == 0) return Error{"Server address has an empty label"};
    if (length > MAX_LABEL) {
      return Error{fmt::format("Server address has a label longer than {} characters", MAX_LABEL)};
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return name;
}

Result<std::string> ascii_server_name(std::string_view name) {
  if (is_ascii(name) && name.find('%') == std::string_view::npos) return std::string(name);
  return ascii_form(name, "TLS server name");
}

std::optional<Error> check_address(std::string_view address) {
  auto dialable = dialable_address(address);
  if (!dialable) return dialable.error();
  return std::nullopt;
}

}  // namespace server
