#pragma once

// Listening sockets opened the way the engine opens them.

#include <cstdint>
#include <string>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "base/result.h"

namespace singbox_standin {

// Listens on `host` (a numeric address, without brackets) at `port`. Fails
// with "listen tcp 127.0.0.1:1080: bind: address already in use" and the like.
Result<void> listen_tcp(asio::ip::tcp::acceptor& acceptor, const std::string& host,
                        std::uint16_t port);

// "127.0.0.1:1080", "[::1]:1080".
std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint);

}  // namespace singbox_standin
