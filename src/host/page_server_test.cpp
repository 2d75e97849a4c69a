/*
 * Checks the embedded table and the page server against a small fixture page whose source files
 * are also on disk. Expected bodies are read from those files and expected hashes are computed
 * afresh, so the generated table is compared with its sources and not with itself. The table tests
 * come first because the server tests build on the same lookups and decompression. Failure cases
 * use tables put together inside the test. Row tables name each case through SCOPED_TRACE, so a
 * failure shows which row broke.
 */
#include "host/page_server.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/utf8.h"
#include "host/app_config.h"
#include "platform/sha256.h"

namespace host::fixture_page {
const EmbeddedAssets& assets();
}

namespace host::page_server {
namespace {

constexpr std::string_view ORIGIN = "tessal://localhost";

// The key's leading "/" is dropped, because joining an absolute path would replace the folder
// before it. Binary mode keeps line endings as stored. A file that cannot be opened reads as empty
// text, which then shows up as a mismatch.
std::string read_fixture(const std::string& key) {
  std::ifstream file(
      std::filesystem::path(TESSAL_HOST_TESTDATA) / "page" / base::utf8::to_path(key.substr(1)),
      std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Builds the source as it stands in the policy, quotes included: the raw digest bytes are
// Base64-encoded, not their hex form. The script must match to the byte, since one added space
// changes the hash.
std::string csp_source(std::string_view script) {
  auto digest = platform::sha256(std::as_bytes(std::span(script.data(), script.size())));
  return "'sha256-" +
         base::base64::encode(
             std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())) +
         "'";
}

// Returns a pointer into the response, so it is valid only while the response lives. Null tells an
// absent header from an empty one. Names are compared with case.
const std::string* header(const PageResponse& response, std::string_view name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return &value;
  }
  return nullptr;
}

TEST(EmbeddedPageTest, TableIsSortedAndEveryEntryDecompressesToItsFile) {
  const EmbeddedAssets& assets = fixture_page::assets();
  ASSERT_EQ(assets.files.size(), 11u);
  for (std::size_t i = 0; i < assets.files.size(); ++i) {
    const EmbeddedFile& file = assets.files[i];
    SCOPED_TRACE(std::string(file.key));
    if (i > 0) {
      // Strictly less, so duplicate keys fail as well as wrong order; the binary search in find
      // relies on this order.
      EXPECT_LT(assets.files[i - 1].key, file.key);
    }
    // Compares addresses: find must return the table's own entry, not an equal one elsewhere.
    EXPECT_EQ(assets.find(file.key), &file);
    Result<std::string> plain = decompress(file);
    ASSERT_TRUE(plain) << plain.error().message;
    EXPECT_EQ(*plain, read_fixture(std::string(file.key)));
  }
  // A folder is no entry, although keys begin with its name, and a key without the leading "/"
  // does not match.
  EXPECT_EQ(assets.find("/assets"), nullptr);
  EXPECT_EQ(assets.find("index.html"), nullptr);
}

TEST(EmbeddedPageTest, ScriptHashesAreTheDigestsOfTheScriptFilesAndInlineScripts) {
  const EmbeddedAssets& assets = fixture_page::assets();
  std::vector<std::string> global(assets.script_hashes.begin(), assets.script_hashes.end());
  // The order matters too: the hashes follow the sorted keys, lazy.mjs before main.js.
  EXPECT_EQ(global, (std::vector<std::string>{csp_source(read_fixture("/assets/lazy.mjs")),
                                              csp_source(read_fixture("/assets/main.js"))}));
  auto index = assets.inline_hashes("/index.html");
  EXPECT_EQ(std::vector<std::string>(index.begin(), index.end()),
            std::vector<std::string>{csp_source("window.inline = 1;")});
  // One hash for each inline script, in the order listed here.
  auto about = assets.inline_hashes("/about.html");
  EXPECT_EQ(std::vector<std::string>(about.begin(), about.end()),
            (std::vector<std::string>{csp_source("1"), csp_source("2")}));
  // This page exists in the table but has no inline scripts, so the result is an empty span and
  // not an error.
  EXPECT_TRUE(assets.inline_hashes("/docs/index.html").empty());
}

TEST(PageServerTest, AnswersPathsWithTheirFileOrTheEntryPage) {
  struct Row {
    const char* name;
    std::string address;
    const char* answered_key;
    const char* content_type;
  };
  // Each row gives an address, the key whose file must answer and the expected type. "/assets/"
  // loses its slash, then misses as "/assets", "/assets.html" and "/assets/index.html", so the
  // entry page answers. "/%ff%fe" decodes to invalid UTF-8, is repaired to a name that no key has
  // and ends there too.
  const Row rows[] = {
      {"empty address", "", "/index.html", "text/html"},
      {"origin root", "tessal://localhost/", "/index.html", "text/html"},
      {"root", "/", "/index.html", "text/html"},
      {"entry page by name", "/index.html", "/index.html", "text/html"},
      {"client-side route", "/servers", "/index.html", "text/html"},
      {"route with trailing slash", "/settings/", "/index.html", "text/html"},
      {"nested unknown route", "/servers/abc/edit", "/index.html", "text/html"},
      {"script with query and fragment", "/assets/main.js?v=1#top", "/assets/main.js",
       "text/javascript"},
      {"module script", "/assets/lazy.mjs", "/assets/lazy.mjs", "text/javascript"},
      {"style sheet", "tessal://localhost/assets/site.css", "/assets/site.css", "text/css"},
      {"folder falls back to the entry page", "/assets/", "/index.html", "text/html"},
      {"folder with an index", "/docs", "/docs/index.html", "text/html"},
      {"page without extension", "/about", "/about.html", "text/html"},
      {"font by its leading bytes", "/assets/font.woff2", "/assets/font.woff2",
       "application/font-woff"},
      {"svg is never sniffed", "/assets/notes.svg", "/assets/notes.svg", "image/svg+xml"},
      {"svg", "/assets/logo.svg", "/assets/logo.svg", "image/svg+xml"},
      {"csv", "/assets/data.csv", "/assets/data.csv", "text/csv"},
      {"percent-encoded name", "/assets/with%20space.txt", "/assets/with space.txt", "text/plain"},
      {"bad UTF-8 escape misses", "/%ff%fe", "/index.html", "text/html"},
      // The type follows the requested name, also when the entry page answers.
      {"missing script", "/assets/gone.js", "/index.html", "text/javascript"},
  };
  const EmbeddedAssets& assets = fixture_page::assets();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PageResponse response = serve(assets, row.address, ORIGIN);
    // Unknown routes also get 200 and not 404, since the entry page answers them.
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, read_fixture(row.answered_key));
    EXPECT_EQ(response.content_type, row.content_type);
    ASSERT_NE(header(response, "Content-Type"), nullptr);
    EXPECT_EQ(*header(response, "Content-Type"), row.content_type);
    ASSERT_NE(header(response, "Access-Control-Allow-Origin"), nullptr);
    EXPECT_EQ(*header(response, "Access-Control-Allow-Origin"), ORIGIN);
    // Judged by the answering key, not by the type: the "/assets/gone.js" row is typed
    // text/javascript yet must carry a policy.
    const bool html = std::string_view(row.answered_key).ends_with(".html");
    EXPECT_EQ(header(response, "Content-Security-Policy") != nullptr, html);
  }
}

TEST(PageServerTest, PolicyTextHasTheTenDirectivesInOrder) {
  // This is the configured policy before any hashes are added; the next test uses the same text as
  // its base.
  EXPECT_EQ(app_config::csp_text(),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data: asset: http://asset.localhost; font-src 'self' data:; "
            "connect-src ipc: http://ipc.localhost 'self'; object-src 'none'; base-uri 'self'; "
            "frame-ancestors 'none'; form-action 'none'");
}

TEST(PageServerTest, HtmlPolicyAddsTheScriptHashesToScriptSrcOnly) {
  const EmbeddedAssets& assets = fixture_page::assets();
  PageResponse response = serve(assets, "/", ORIGIN);
  const std::string* policy = header(response, "Content-Security-Policy");
  ASSERT_NE(policy, nullptr);
  const std::string expected_script_src =
      "script-src 'self' " + csp_source(read_fixture("/assets/lazy.mjs")) + " " +
      csp_source(read_fixture("/assets/main.js")) + " " + csp_source("window.inline = 1;");
  std::string expected = app_config::csp_text();
  // Only the script-src part is swapped, and the whole text is compared below, so a hash added to
  // another directive would fail.
  expected.replace(expected.find("script-src 'self'"), std::string("script-src 'self'").size(),
                   expected_script_src);
  EXPECT_EQ(*policy, expected);

  // A page without inline scripts gets the global hashes only.
  PageResponse docs = serve(assets, "/docs/", ORIGIN);
  ASSERT_NE(header(docs, "Content-Security-Policy"), nullptr);
  EXPECT_EQ(header(docs, "Content-Security-Policy")->find("window.inline"), std::string::npos);
  // The last global hash must be followed directly by the next directive, which proves that no
  // inline hash comes after it.
  EXPECT_NE(header(docs, "Content-Security-Policy")
                ->find(csp_source(read_fixture("/assets/main.js")) + "; style-src"),
            std::string::npos);
}

TEST(PageServerTest, UnanswerableRequestsGet500WithTheErrorText) {
  const EmbeddedAssets& fixture = fixture_page::assets();
  // Without an entry page nothing catches unknown paths.
  std::vector<EmbeddedFile> no_index;
  // Copies the entries in their order, so the shortened table stays sorted for find.
  for (const EmbeddedFile& file : fixture.files) {
    if (file.key != "/index.html") no_index.push_back(file);
  }
  // The spans only view no_index, so the vector must outlive every serve call made with this
  // table.
  EmbeddedAssets without_index{no_index, fixture.script_hashes, {}};
  PageResponse missing = serve(without_index, "/servers?tab=1", ORIGIN);
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.content_type, "text/plain");
  // The text names the cleaned path, without the leading "/" and the query.
  EXPECT_EQ(missing.body, "asset not found: servers");
  // Files with their own key are still served; only the fallback is gone.
  EXPECT_EQ(serve(without_index, "/assets/site.css", ORIGIN).status, 200);

  // The key is found but its bytes do not decode, so the error comes from decompress and reaches
  // the body unchanged.
  const EmbeddedFile damaged[] = {{"/index.html", "not brotli at all", 389}};
  PageResponse broken = serve(EmbeddedAssets{damaged, {}, {}}, "/", ORIGIN);
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.content_type, "text/plain");
  EXPECT_EQ(broken.body, "decompressing /index.html: damaged Brotli stream");
}

TEST(PageServerTest, ContentTypeFromLeadingBytesThenExtension) {
  struct Row {
    const char* path;
    // A std::string and not a C string, so the zero bytes in the icon row are kept.
    std::string content;
    const char* type;
  };
  // The rows cover both stages. PNG bytes win over the ".bin" extension, while "RIFF" with "WAVE"
  // at offset 8 matches no signature and falls back to ".txt". The icon's bytes 00 00 01 00 match
  // no signature either, so ".ico" decides. A name without a dot and an unknown extension both
  // give text/html.
  const Row rows[] = {
      {"img/a.png", "\x89PNG\r\n\x1a\nrest", "image/png"},
      {"img/a.bin", "\x89PNG\r\n\x1a\nrest", "image/png"},
      {"favicon.ico", std::string("\x00\x00\x01\x00", 4), "image/vnd.microsoft.icon"},
      {"a.webp", "RIFF1234WEBPVP8 ", "image/webp"},
      {"a.txt", "RIFF1234WAVEfmt ", "text/plain"},
      {"f.woff", "wOFFxxxx", "application/font-woff"},
      {"data.json", "{\"a\":1}", "application/json"},
      {"doc.jsonld", "{}", "application/ld+json"},
      {"movie.mp4", "not really", "video/mp4"},
      {"README", "hello", "text/html"},
      {"archive.unknown", "hello", "text/html"},
      {"x.rtf", "{\\rtf1}", "application/rtf"},
      {"styles.less", "a{}", "text/css"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(content_type(row.path, row.content), row.type);
  }
}

}  // namespace
}  // namespace host::page_server
