/*
 * Answers DNS queries over UDP on the loopback address from a table of names that a test fills in.
 * One thread runs the I/O context: each datagram is parsed, looked up and answered at once,
 * answered later or ignored, and then the next receive starts. Late replies wait in a map ordered
 * by due time, served by a single timer. Tests change the table and read the query count from
 * their own threads while this runs.
 */
#include "testing/dns_server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <optional>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

namespace testing_support {

namespace {

constexpr std::uint16_t TYPE_A = 1;
constexpr std::uint16_t TYPE_AAAA = 28;

// DNS numbers are big-endian: bytes 0x01 0x02 read as 0x0102.
std::uint16_t read16(const std::uint8_t* bytes) {
  return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
}

void put16(std::string& out, std::uint16_t value) {
  out += static_cast<char>(value >> 8);
  out += static_cast<char>(value & 0xff);
}

struct Question {
  std::string name;     // lower case, dot-separated
  std::size_t end = 0;  // offset just past QTYPE and QCLASS
  std::uint16_t type = 0;
};

// Labels are a length byte and that many characters, closed by a zero byte. For `foo.test` the
// offset goes 12, 16, 21, the name is joined with a dot and `end` is 26.
std::optional<Question> parse_question(const std::uint8_t* data, std::size_t size) {
  // The header is 12 bytes, with the question count at offset 4; only queries with exactly one
  // question are taken.
  if (size < 12 || read16(data + 4) != 1) return std::nullopt;
  Question question;
  std::size_t at = 12;
  while (at < size && data[at] != 0) {
    const std::size_t length = data[at];
    // The limit of 63 also turns away compression pointers, whose first byte is at least 0xc0.
    if (length > 63 || at + 1 + length > size) return std::nullopt;
    if (!question.name.empty()) question.name += '.';
    for (std::size_t i = 0; i < length; ++i) {
      question.name += static_cast<char>(std::tolower(data[at + 1 + i]));
    }
    at += 1 + length;
  }
  // Five bytes must remain: the closing zero, two of type and two of class. A name that runs to
  // the end of the datagram without its zero fails here.
  if (at + 5 > size) return std::nullopt;
  question.type = read16(data + at + 1);
  question.end = at + 5;
  return question;
}

}  // namespace

// The mutex guards `answers` and the counter is atomic, since tests use both from other threads.
// The buffer, sender, delayed replies and timer are used only by handlers on the context's thread.
// `context` comes first so that it is destroyed after the socket and timer built on it.
struct DnsServer::State {
  asio::io_context context;
  asio::ip::udp::socket socket{context};
  std::thread thread;
  mutable std::mutex mutex;
  std::map<std::string, DnsAnswer> answers;
  std::atomic<std::size_t> queries{0};
  std::array<std::uint8_t, 1500> buffer{};
  struct Delayed {
    std::string reply;
    asio::ip::udp::endpoint to;
  };
  // A multimap, so replies due at the same instant are all kept.
  std::multimap<std::chrono::steady_clock::time_point, Delayed> delayed;
  asio::steady_timer timer{context};
  asio::ip::udp::endpoint sender;

  // A known name without addresses of the asked type gets a success code and zero records; an
  // unknown name gets 0x8180 | 3 = 0x8183.
  std::string reply_to(const std::uint8_t* data, const Question& question,
                       const std::optional<DnsAnswer>& answer) {
    std::string out(reinterpret_cast<const char*>(data), 2);  // the query's id
    std::vector<std::array<std::uint8_t, 16>> records;
    if (answer) {
      const auto& texts = question.type == TYPE_A ? answer->v4 : answer->v6;
      if (question.type == TYPE_A || question.type == TYPE_AAAA) {
        for (const std::string& text : texts) {
          std::array<std::uint8_t, 16> bytes{};
          if (question.type == TYPE_A) {
            auto v4 = asio::ip::make_address_v4(text).to_bytes();
            std::copy(v4.begin(), v4.end(), bytes.begin());
          } else {
            bytes = asio::ip::make_address_v6(text).to_bytes();
          }
          records.push_back(bytes);
        }
      }
    }
    // A response, recursion desired and available; NXDOMAIN for unknown names.
    put16(out, static_cast<std::uint16_t>(0x8180 | (answer ? 0 : 3)));
    put16(out, 1);
    put16(out, static_cast<std::uint16_t>(records.size()));
    put16(out, 0);
    put16(out, 0);
    // Copies only the question, leaving out whatever the query carried after it, to match the zero
    // counts written above.
    out.append(reinterpret_cast<const char*>(data) + 12, question.end - 12);
    const std::size_t length = question.type == TYPE_A ? 4 : 16;
    for (const auto& bytes : records) {
      // A compression pointer: the two top bits mark it and the rest is offset 12, where the
      // question's name begins.
      put16(out, 0xc00c);  // the name of the question
      put16(out, question.type);
      put16(out, 1);
      // The time to live is 32 bits, written as two halves: 0 and 60 make 60 seconds.
      put16(out, 0);
      put16(out, 60);
      put16(out, static_cast<std::uint16_t>(length));
      out.append(reinterpret_cast<const char*>(bytes.data()), length);
    }
    return out;
  }

  void send(std::string reply, asio::ip::udp::endpoint to) {
    // The handler holds the shared pointer so that the bytes outlive the asynchronous send.
    auto payload = std::make_shared<std::string>(std::move(reply));
    socket.async_send_to(asio::buffer(*payload), to, [payload](std::error_code, std::size_t) {});
  }

  void receive() {
    socket.async_receive_from(asio::buffer(buffer), sender,
                              [this](std::error_code error, std::size_t size) {
                                // Other receive errors don't end the loop; the next receive is
                                // started regardless.
                                if (error == asio::error::operation_aborted) return;
                                if (!error) handle(size);
                                receive();
                              });
  }

  void handle(std::size_t size) {
    // Counts each datagram received, including malformed ones and those left unanswered.
    ++queries;
    const std::optional<Question> question = parse_question(buffer.data(), size);
    if (!question) return;
    std::optional<DnsAnswer> answer;
    {
      // The answer is copied out so that the lock is released before the reply is built.
      std::lock_guard lock(mutex);
      if (auto found = answers.find(question->name); found != answers.end()) {
        answer = found->second;
      }
    }
    if (answer && answer->never) return;
    std::string reply = reply_to(buffer.data(), *question, answer);
    if (!answer || answer->delay.count() == 0) {
      send(std::move(reply), sender);
      return;
    }
    // Taken before the insertion, because with nothing waiting the timer's expiry is an old one
    // and can't be compared against.
    const bool idle = delayed.empty();
    delayed.emplace(std::chrono::steady_clock::now() + answer->delay,
                    Delayed{std::move(reply), sender});
    // Rearms only when the new reply is due first: with one due in 50 ms, a reply due in 10 ms
    // moves the timer forward.
    if (idle || delayed.begin()->first < timer.expiry()) arm();
  }

  // One timer for every delayed reply (a thousand timers of their own are slow
  // under wine).
  void arm() {
    // Setting a new expiry cancels the wait in progress; its handler then gets an error and
    // returns without sending.
    timer.expires_at(delayed.begin()->first);
    timer.async_wait([this](std::error_code error) {
      if (error) return;
      const auto now = std::chrono::steady_clock::now();
      while (!delayed.empty() && delayed.begin()->first <= now) {
        send(std::move(delayed.begin()->second.reply), delayed.begin()->second.to);
        delayed.erase(delayed.begin());
      }
      if (!delayed.empty()) arm();
    });
  }
};

DnsServer::DnsServer() : state_(std::make_shared<State>()) {
  state_->socket.open(asio::ip::udp::v4());
  // Port 0 lets the system pick a free port, which `port()` reads back.
  state_->socket.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
  // Bursts of a thousand queries at once.
  state_->socket.set_option(asio::socket_base::receive_buffer_size(4 * 1024 * 1024));
  // Must come before the thread starts: `run()` returns at once when the context has no work.
  state_->receive();
  state_->thread = std::thread([state = state_] { state->context.run(); });
}

// Stopping drops replies still waiting for their time. The join must follow, since destroying a
// joinable thread ends the process.
DnsServer::~DnsServer() {
  state_->context.stop();
  state_->thread.join();
}

// Replaces an earlier answer for the name. The name must be in lower case and without a closing
// dot, the form that `parse_question` produces for the lookup.
void DnsServer::set(const std::string& name, DnsAnswer answer) {
  std::lock_guard lock(state_->mutex);
  state_->answers[name] = std::move(answer);
}

std::uint16_t DnsServer::port() const { return state_->socket.local_endpoint().port(); }

std::string DnsServer::address() const { return "127.0.0.1:" + std::to_string(port()); }

std::size_t DnsServer::queries() const { return state_->queries; }

}  // namespace testing_support
