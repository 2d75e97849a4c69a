#pragma once

// The engine's local inbounds: SOCKS5 (no authentication, CONNECT), HTTP
// (CONNECT and absolute-form requests) and mixed (either, told apart by the
// first byte). Whatever outbound the route picks, the connection goes
// straight to the target, and only to a loopback target: 127.0.0.0/8, ::1,
// "localhost" and names under ".localhost". Anything else is refused, so the
// stand-in never reaches outside the machine. Every relayed byte is counted
// for /traffic.

#include <memory>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "base/result.h"
#include "engine.h"

namespace singbox_standin {

class Inbounds {
 public:
  Inbounds(asio::io_context& context, Engine& engine);

  // Opens every inbound's listener, in document order. The first that cannot
  // listen ends it: "initialize inbound/socks[socks-in]: listen tcp ...".
  Result<void> listen();
  // Accepts on every listener until the context stops.
  void serve();

 private:
  struct Listener {
    const Inbound* inbound;
    asio::ip::tcp::acceptor acceptor;
  };

  asio::io_context& context_;
  Engine& engine_;
  std::vector<std::unique_ptr<Listener>> listeners_;
};

}  // namespace singbox_standin
