#include "listen.h"

#include <fmt/format.h>

namespace singbox_standin {

Result<void> listen_tcp(asio::ip::tcp::acceptor& acceptor, const std::string& host,
                        std::uint16_t port) {
  asio::error_code error;
  const asio::ip::address address = asio::ip::make_address(host, error);
  if (error) return Error{fmt::format("listen tcp {}: {}", host, error.message())};
  const asio::ip::tcp::endpoint endpoint(address, port);
  const std::string where = endpoint_text(endpoint);
  acceptor.open(endpoint.protocol(), error);
  if (error) return Error{fmt::format("listen tcp {}: socket: {}", where, error.message())};
#if !defined(_WIN32)
  // As the engine does on Unix: a restarted engine takes its ports back while
  // connections of the old one linger in TIME_WAIT. Never on Windows, where
  // the option would let a second listener share a port that is in use.
  acceptor.set_option(asio::socket_base::reuse_address(true), error);
#endif
  acceptor.bind(endpoint, error);
  if (error) {
    const std::string reason =
        error == asio::error::address_in_use ? "address already in use" : error.message();
    return Error{fmt::format("listen tcp {}: bind: {}", where, reason)};
  }
  acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return Error{fmt::format("listen tcp {}: listen: {}", where, error.message())};
  return {};
}

std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint) {
  const asio::ip::address address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

}  // namespace singbox_standin
