/*
 * Runs a UDP responder on a single asio thread that owns both sockets, the client list and the
 * receive buffer. A query lands in the buffer, its sender gets or keeps a number, the handler
 * turns it into datagrams, and those go out before the next receive starts. Calls from the test's
 * thread to send or shut down are posted to that thread, so the shared state needs no lock; only
 * the query count is atomic. The free functions below build reply bytes for handlers.
 */
#include "testing/scripted_resolver.h"

#include <array>
#include <atomic>
#include <mutex>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>

namespace testing_support {

struct ScriptedResolver::State {
  asio::io_context context;
  asio::ip::udp::socket socket{context};
  asio::ip::udp::socket stranger{context};
  ScriptedHandler handler;
  // A client's number is its index here, so entries are never removed or reordered.
  std::vector<asio::ip::udp::endpoint> clients;
  std::atomic<std::size_t> queries{0};
  std::array<std::uint8_t, 1500> buffer{};
  asio::ip::udp::endpoint from;
  std::thread thread;

  void receive() {
    // One receive is pending at a time and the next starts only after the answer, so `buffer` and
    // `from` are not overwritten while in use.
    socket.async_receive_from(asio::buffer(buffer), from,
                              [this](asio::error_code error, std::size_t size) {
                                if (error) return;
                                ++queries;
                                answer(size);
                                receive();
                              });
  }

  void answer(std::size_t size) {
    std::size_t client = 0;
    while (client < clients.size() && clients[client] != from) ++client;
    if (client == clients.size()) clients.push_back(from);
    ScriptedQuery query{{buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(size)},
                        client};
    send(handler(query));
  }

  void send(const std::vector<ScriptedDatagram>& datagrams) {
    for (const ScriptedDatagram& datagram : datagrams) {
      // A number not yet given to any client has no address to send to.
      if (datagram.client >= clients.size()) continue;
      asio::error_code ignored;
      (datagram.from_stranger ? stranger : socket)
          .send_to(asio::buffer(datagram.bytes), clients[datagram.client], 0, ignored);
    }
  }
};

ScriptedResolver::ScriptedResolver(ScriptedHandler handler) : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  const asio::ip::udp::endpoint any_port(asio::ip::address_v4::loopback(), 0);
  state_->socket.open(asio::ip::udp::v4());
  state_->socket.bind(any_port);
  state_->stranger.open(asio::ip::udp::v4());
  state_->stranger.bind(any_port);
  // Queued before the thread starts: run() returns at once when the context has no work.
  state_->receive();
  state_->thread = std::thread([state = state_] { state->context.run(); });
}

ScriptedResolver::~ScriptedResolver() {
  // Closing aborts the pending receive, which then starts no other; run() is left without work and
  // the join below can finish.
  asio::post(state_->context, [state = state_] {
    asio::error_code ignored;
    state->socket.close(ignored);
    state->stranger.close(ignored);
  });
  state_->thread.join();
}

std::string ScriptedResolver::address() const {
  return "127.0.0.1:" + std::to_string(state_->socket.local_endpoint().port());
}

std::size_t ScriptedResolver::queries() const { return state_->queries; }

void ScriptedResolver::send(std::vector<ScriptedDatagram> datagrams) {
  asio::post(state_->context,
             [state = state_, datagrams = std::move(datagrams)] { state->send(datagrams); });
}

std::vector<std::uint8_t> dns_reply(const std::vector<std::uint8_t>& query,
                                    const std::vector<DnsRecord>& answers, std::uint8_t rcode) {
  std::vector<std::uint8_t> reply(query.begin(), query.end());
  if (reply.size() < 12) return reply;
  // A response with recursion desired; the next byte adds recursion available to the rcode's four
  // bits.
  reply[2] = 0x81;
  reply[3] = static_cast<std::uint8_t>(0x80 | (rcode & 0x0F));
  reply[6] = static_cast<std::uint8_t>(answers.size() >> 8);
  reply[7] = static_cast<std::uint8_t>(answers.size() & 0xFF);
  for (const DnsRecord& record : answers) {
    // 0xC00C points to offset 12, the question's name right after the header; then type, class IN,
    // a TTL of 300 seconds (0x012C) and the data's length.
    reply.insert(reply.end(), {0xC0, 0x0C, static_cast<std::uint8_t>(record.type >> 8),
                               static_cast<std::uint8_t>(record.type & 0xFF), 0x00, 0x01, 0, 0,
                               0x01, 0x2C, static_cast<std::uint8_t>(record.data.size() >> 8),
                               static_cast<std::uint8_t>(record.data.size() & 0xFF)});
    reply.insert(reply.end(), record.data.begin(), record.data.end());
  }
  return reply;
}

DnsRecord a_record(const std::string& address) {
  const asio::ip::address_v4::bytes_type bytes = asio::ip::make_address_v4(address).to_bytes();
  return {1, {bytes.begin(), bytes.end()}};
}

}  // namespace testing_support
