#pragma once

// The page files compiled into the program: a table fixed at build time by
// tools/embed_assets.py, Brotli-compressed, sorted by key, with the CSP script
// hashes beside it. Immutable; readable from any thread.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace host {

struct EmbeddedFile {
  std::string_view key;     // absolute path: "/index.html", "/assets/app.js"
  std::string_view brotli;  // the stored bytes
  std::size_t plain_size;   // the size once decompressed
};

// The CSP sources of one HTML file's inline scripts.
struct PageScriptHashes {
  std::string_view key;
  std::span<const std::string_view> hashes;
};

struct EmbeddedAssets {
  std::span<const EmbeddedFile> files;              // sorted by key (bytewise)
  std::span<const std::string_view> script_hashes;  // "'sha256-...'" of every script file
  std::span<const PageScriptHashes> page_hashes;    // sorted by key

  // The entry with exactly this key, or null. Allocates nothing.
  const EmbeddedFile* find(std::string_view key) const;
  // The inline-script hashes of an HTML file (empty when it has none).
  std::span<const std::string_view> inline_hashes(std::string_view key) const;
};

// The file's plain bytes. Fails when the stored stream is damaged or does not
// decompress to the recorded size.
Result<std::string> decompress(const EmbeddedFile& file);

// The page this program serves: the interface's build output, or the project's
// own small page when the interface is not built (generated).
namespace embedded_page {
const EmbeddedAssets& assets();
}

// The bridge script that every host injects at document start (generated from
// host/bridge.js).
namespace embedded_bridge {
extern const std::string_view BRIDGE_JS;
// host/servers_screen_bench.js: injected only in a measuring run of the Servers screen.
extern const std::string_view SERVERS_SCREEN_BENCH_JS;
// host/cycles_bench.js: injected only in a measuring run of connect cycles.
extern const std::string_view CYCLES_BENCH_JS;
}  // namespace embedded_bridge

}  // namespace host
