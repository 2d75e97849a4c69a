/*
 * Turns a request address into a table key, picks the file and builds the reply around its
 * unpacked bytes. serve runs the steps in order: clean the address, try the candidate keys,
 * decompress, then set type and headers. The content type follows the requested path and the
 * bytes, while the policy follows the key of the file that answered. If no key matches or
 * unpacking fails, a plain-text error reply is returned instead. Nothing is kept between calls.
 */
#include "host/page_server.h"

#include <algorithm>

#include "base/percent.h"
#include "base/utf8.h"
#include "host/app_config.h"

namespace host::page_server {
namespace {

bool ends_with(std::string_view text, std::string_view suffix) {
  // The length check comes first: for a text shorter than the suffix the unsigned subtraction
  // would wrap and substr would throw.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Types recognised from the leading bytes. Only signatures that a text file
// cannot start with by accident, so text falls through to the extension.
std::string_view sniff(std::string_view content) {
  struct Signature {
    std::string_view magic;
    std::size_t offset;
    std::string_view type;
  };
  // Magics that begin with a zero byte state their length. Built from the bare literal they would
  // be empty and match any content. "\x00" stands apart from "asm" because the hex escape would
  // otherwise take in the "a".
  static constexpr Signature SIGNATURES[] = {
      {"\x89PNG\r\n\x1a\n", 0, "image/png"},
      {"\xff\xd8\xff", 0, "image/jpeg"},
      {"GIF87a", 0, "image/gif"},
      {"GIF89a", 0, "image/gif"},
      {"WEBP", 8, "image/webp"},
      {"wOFF", 0, "application/font-woff"},
      {"wOF2", 0, "application/font-woff"},
      {std::string_view("\x00\x01\x00\x00\x00", 5), 0, "application/font-sfnt"},
      {"OTTO", 0, "application/font-sfnt"},
      {std::string_view("\x00"
                        "asm",
                        4),
       0, "application/wasm"},
      {"%PDF-", 0, "application/pdf"},
      {"PK\x03\x04", 0, "application/zip"},
      {"\x1f\x8b", 0, "application/gzip"},
  };
  for (const Signature& signature : SIGNATURES) {
    // The size test keeps substr in range: "WEBP" at offset 8 needs at least 12 bytes. It also
    // counts only with "RIFF" in front, since the four bytes at offset 8 alone could be ordinary
    // text.
    if (content.size() >= signature.offset + signature.magic.size() &&
        content.substr(signature.offset, signature.magic.size()) == signature.magic &&
        (signature.type != "image/webp" || starts_with(content, "RIFF"))) {
      return signature.type;
    }
  }
  return {};
}

std::string_view by_extension(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  // Only the last segment counts, so the dot in "v1.2/notes" starts no extension and the type is
  // text/html.
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "text/html";
  const std::string_view extension = name.substr(dot + 1);
  static constexpr std::pair<std::string_view, std::string_view> TYPES[] = {
      {"html", "text/html"},        {"js", "text/javascript"},
      {"mjs", "text/javascript"},   {"css", "text/css"},
      {"less", "text/css"},         {"sass", "text/css"},
      {"styl", "text/css"},         {"csv", "text/csv"},
      {"json", "application/json"}, {"jsonld", "application/ld+json"},
      {"svg", "image/svg+xml"},     {"ico", "image/vnd.microsoft.icon"},
      {"mp4", "video/mp4"},         {"rtf", "application/rtf"},
      {"txt", "text/plain"},        {"bin", "application/octet-stream"},
  };
  // The match is exact and case-sensitive: "app.JS" ends up as text/html.
  for (auto [known, type] : TYPES) {
    if (extension == known) return type;
  }
  return "text/html";
}

PageResponse failure(std::string message) {
  PageResponse response;
  response.status = 500;
  response.content_type = "text/plain";
  response.headers = {{"Content-Type", "text/plain"}};
  response.body = std::move(message);
  return response;
}

}  // namespace

std::string content_type(std::string_view path, std::string_view content) {
  // An ".svg" name skips the byte check, so it is image/svg+xml whatever the content starts with.
  if (!ends_with(path, ".svg")) {
    std::string_view sniffed = sniff(content);
    if (!sniffed.empty() && sniffed != "text/plain") return std::string(sniffed);
  }
  return std::string(by_extension(path));
}

std::string csp_header(const EmbeddedAssets& assets, std::string_view key) {
  std::string text;
  for (const app_config::CspDirective& directive : app_config::CSP) {
    if (!text.empty()) text += "; ";
    text += directive.name;
    bool has_self = false;
    for (std::string_view source : directive.sources) {
      // Skipped, as an empty source would leave a stray space in the policy.
      if (source.empty()) continue;
      has_self = has_self || source == "'self'";
      text += ' ';
      text += source;
    }
    if (directive.name != "script-src") continue;
    // Comes before the hashes, so script files of the page's own origin stay allowed even if the
    // configured list lacks the keyword.
    if (!has_self) text += " 'self'";
    for (std::string_view hash : assets.script_hashes) {
      text += ' ';
      text += hash;
    }
    for (std::string_view hash : assets.inline_hashes(key)) {
      text += ' ';
      text += hash;
    }
  }
  return text;
}

PageResponse serve(const EmbeddedAssets& assets, std::string_view address,
                   std::string_view origin) {
  // 1. Query and fragment are ignored; the origin's prefix goes.
  address = address.substr(0, address.find_first_of("?#"));
  if (!origin.empty() && starts_with(address, origin)) address.remove_prefix(origin.size());
  // 2. One trailing "/" goes; percent-escapes are decoded, bad UTF-8 repaired.
  if (ends_with(address, "/")) address.remove_suffix(1);
  // Decoding follows the cuts, so an escaped "?" belongs to the name: "/a%3Fb" looks for "/a?b".
  std::string path = base::utf8::to_lossy(base::percent::decode_bytes(address));
  // 3. The empty path is the entry page; otherwise one leading "/" goes.
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }
  // 4. The file itself, then "<path>.html", "<path>/index.html", the entry page.
  const EmbeddedFile* file = nullptr;
  // The first hit wins. "docs" tries "/docs", "/docs.html" and "/docs/index.html" before the entry
  // page.
  for (const std::string& key :
       {"/" + path, "/" + path + ".html", "/" + path + "/index.html", std::string("/index.html")}) {
    if ((file = assets.find(key)) != nullptr) break;
  }
  if (file == nullptr) return failure("asset not found: " + path);

  Result<std::string> plain = decompress(*file);
  if (!plain) return failure(plain.error().message);

  PageResponse response;
  // Uses the requested path and not file->key: a missing "/assets/gone.js" gets the entry page's
  // bytes as text/javascript. This must run before the body is moved out of plain.
  response.content_type = content_type(path, *plain);
  response.headers.emplace_back("Content-Type", response.content_type);
  response.headers.emplace_back("Access-Control-Allow-Origin", std::string(origin));
  // Goes by the file that answered: "/servers" is served from "/index.html" and carries that
  // page's policy and inline hashes.
  if (ends_with(file->key, ".html")) {
    response.headers.emplace_back("Content-Security-Policy", csp_header(assets, file->key));
  }
  response.body = std::move(*plain);
  return response;
}

}  // namespace host::page_server
