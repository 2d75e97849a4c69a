/*
 * Finds page files and inline-script hashes by key and unpacks the stored bytes. Both lookups are
 * binary searches, so they work only while their tables stay sorted bytewise. decompress takes one
 * table entry and gives the caller its own plain copy, leaving the table untouched.
 */
#include "host/embedded_assets.h"

#include <algorithm>

#include <brotli/decode.h>

namespace host {

const EmbeddedFile* EmbeddedAssets::find(std::string_view key) const {
  auto found = std::lower_bound(
      files.begin(), files.end(), key,
      [](const EmbeddedFile& file, std::string_view wanted) { return file.key < wanted; });
  // A miss lands on the next greater key, as "/assets" would on "/assets/app.js", so equality is
  // checked.
  return found != files.end() && found->key == key ? &*found : nullptr;
}

std::span<const std::string_view> EmbeddedAssets::inline_hashes(std::string_view key) const {
  auto found = std::lower_bound(
      page_hashes.begin(), page_hashes.end(), key,
      [](const PageScriptHashes& page, std::string_view wanted) { return page.key < wanted; });
  if (found != page_hashes.end() && found->key == key) return found->hashes;
  return {};
}

Result<std::string> decompress(const EmbeddedFile& file) {
  std::string plain(file.plain_size, '\0');
  std::size_t size = plain.size();
  // One call: the plain size is known, so the buffer is exact. A stream that
  // wants more room than recorded fails here too.
  const BrotliDecoderResult result = BrotliDecoderDecompress(
      file.brotli.size(), reinterpret_cast<const std::uint8_t*>(file.brotli.data()), &size,
      reinterpret_cast<std::uint8_t*>(plain.data()));
  // size went in as the buffer's capacity and came back as the bytes written, so a stream that
  // ends short is caught too.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != file.plain_size) {
    return Error{"decompressing " + std::string(file.key) + ": damaged Brotli stream"};
  }
  return plain;
}

}  // namespace host
