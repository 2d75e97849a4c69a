#pragma once

// The engine's controller API (the Clash API subset that the application
// uses), plain HTTP on the document's "external_controller":
//
//   GET /configs              200 and the running options
//   GET /proxies/{tag}        200 and the outbound (a group's "now" and "all")
//   PUT /proxies/{tag}        {"name": member}: 204 once the selector uses it;
//                             400 or 404 with {"message": ...} otherwise
//   GET /traffic              a chunked stream of {"up":N,"down":N} lines
//   GET /connections          200 and {"downloadTotal":N,"uploadTotal":N,
//                             "connections":[],"memory":0}: every byte relayed
//                             since the start, whatever /traffic reported
//   GET /version, GET /       small fixed answers
//
// With a "secret" in the document every request needs the header
// "Authorization: Bearer <secret>"; others get 401 {"message":"Unauthorized"}.
// One request per connection. Scripted failures (script.h) come first.
//
// A /traffic line counts the bytes relayed since the line before it. The
// first line of a stream comes at once and counts from the first line of the
// stream before (or from the start), so a client that opens one stream per
// sample and reads its first line adds up to the exact totals; later lines of
// a stream count from that stream's own previous line.

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "base/result.h"
#include "engine.h"

namespace singbox_standin {

class ControllerApi {
 public:
  ControllerApi(asio::io_context& context, Engine& engine);

  // Listens on the controller address; a document without one needs no call.
  // Fails with "start clash-api: listen tcp ...".
  Result<void> listen();
  void serve();

 private:
  asio::io_context& context_;
  Engine& engine_;
  asio::ip::tcp::acceptor acceptor_;
};

}  // namespace singbox_standin
