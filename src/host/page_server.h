#pragma once

// Answers the window's requests for files of the application's own origin from
// the embedded page table: every path that names no file gets the entry page
// (so a reload on a client-side route such as /servers shows the interface),
// HTML carries the content security policy with the script hashes added. Pure:
// the same request always gets the same answer. Thread-safe.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/embedded_assets.h"

namespace host::page_server {

struct PageResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Type included
  std::string body;
};

// The request's address (a whole URL of `origin`, or a path with an optional
// query and fragment) answered from `assets`. A request that cannot be
// answered gets status 500, "text/plain" and the error text.
PageResponse serve(const EmbeddedAssets& assets, std::string_view address, std::string_view origin);

// The policy header for the HTML file `key`: the policy with "'self'", the
// global script hashes and the file's inline-script hashes in "script-src".
std::string csp_header(const EmbeddedAssets& assets, std::string_view key);

// The content type for `path` (the requested path, without the leading "/")
// whose bytes are `content`: recognised from the leading bytes (except for
// ".svg"), else by the extension.
std::string content_type(std::string_view path, std::string_view content);

}  // namespace host::page_server
