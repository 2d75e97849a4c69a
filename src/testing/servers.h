#pragma once

// Server records as the store holds them, for tests.

#include <cstdint>
#include <string>
#include <utility>

#include "server/server.h"

namespace testing_support {

// An available Shadowsocks server "Server <id>" at `address`:`port`.
inline server::Server ss_server(std::string id, std::string address = "127.0.0.1",
                                std::uint16_t port = 443) {
  server::Server server;
  server.id = id;
  server.name = "Server " + id;
  server.address = std::move(address);
  server.port = port;
  server.protocol = "ss";
  server.method = "aes-128-gcm";
  server.password = "pw";
  server.status = "available";
  server.added_at = "2026-01-01T00:00:00+00:00";
  return server;
}

}  // namespace testing_support
