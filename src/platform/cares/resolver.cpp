// Name lookups on c-ares: one channel driven by one thread, whatever the
// number of lookups in flight. Each lookup ends by its own deadline: the
// thread reports LOOKUP_TIMED_OUT then and drops the late answer. The channel
// is touched only by that thread (c-ares channels are not thread-safe).

#include "platform/resolver.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

// Sets up Winsock for the process on Windows (nothing elsewhere); c-ares
// leaves that to its user.
#include <ares.h>
#include <asio/detail/winsock_init.hpp>

#include "base/ip_address.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// New requests wait at most this long for the thread to pick them up while
// other lookups keep it in select().
constexpr std::chrono::milliseconds PICK_UP_INTERVAL{10};

constexpr int RECEIVE_BUFFER_BYTES = 4 * 1024 * 1024;

Result<void> init_library() {
  static const int status = ares_library_init(ARES_LIB_INIT_ALL);
  if (status != ARES_SUCCESS) return Error{ares_strerror(status)};
  return {};
}

std::string address_text(const ares_addrinfo_node* node) {
  char text[64] = {};
  if (node->ai_family == AF_INET) {
    const auto* address = reinterpret_cast<const sockaddr_in*>(node->ai_addr);
    ares_inet_ntop(AF_INET, &address->sin_addr, text, sizeof text);
  } else if (node->ai_family == AF_INET6) {
    // The zone says where, not what: callers want the address alone.
    const auto* address = reinterpret_cast<const sockaddr_in6*>(node->ai_addr);
    ares_inet_ntop(AF_INET6, &address->sin6_addr, text, sizeof text);
  }
  return text;
}

LookupResult answer_of(int status, const ares_addrinfo* result) {
  if (status != ARES_SUCCESS) return Error{ares_strerror(status)};
  std::vector<std::string> addresses;
  for (const ares_addrinfo_node* node = result ? result->nodes : nullptr; node != nullptr;
       node = node->ai_next) {
    std::string text = address_text(node);
    if (text.empty()) continue;
    if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) {
      addresses.push_back(std::move(text));
    }
  }
  if (addresses.empty()) return Error{"no addresses found"};
  return addresses;
}

class CaresResolver final : public Resolver {
 public:
  static Result<std::shared_ptr<Resolver>> make(const ResolverConfig& config) {
    if (Result<void> ready = init_library(); !ready) return ready.error();
    ares_options options = {};
    int mask = ARES_OPT_LOOKUPS | ARES_OPT_SOCK_RCVBUF;
    // Room for the answers of a thousand lookups started together (the
    // system's default buffer drops some of such a burst).
    options.socket_receive_buffer_size = RECEIVE_BUFFER_BYTES;
    std::string lookups = config.read_hosts_file ? "fb" : "b";
    options.lookups = lookups.data();
    if (!config.name_servers.empty()) {
      mask |= ARES_OPT_FLAGS | ARES_OPT_DOMAINS;
      options.flags = ARES_FLAG_NOSEARCH;
      options.domains = nullptr;
      options.ndomains = 0;
    }
    ares_channel channel = nullptr;
    if (int status = ares_init_options(&channel, &options, mask); status != ARES_SUCCESS) {
      return Error{std::string("c-ares: ") + ares_strerror(status)};
    }
    if (!config.name_servers.empty()) {
      std::string servers;
      for (const std::string& server : config.name_servers) {
        if (!servers.empty()) servers += ',';
        servers += server;
      }
      if (int status = ares_set_servers_ports_csv(channel, servers.c_str());
          status != ARES_SUCCESS) {
        ares_destroy(channel);
        return Error{std::string("c-ares name servers: ") + ares_strerror(status)};
      }
    }
    try {
      return std::shared_ptr<Resolver>(std::make_shared<CaresResolver>(channel));
    } catch (const std::system_error& error) {
      ares_destroy(channel);
      return Error{std::string("could not start the resolver thread: ") + error.what()};
    }
  }

  explicit CaresResolver(ares_channel channel) : channel_(channel), thread_([this] { run(); }) {}

  ~CaresResolver() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    // Answers every query still in the channel (ARES_EDESTRUCTION).
    ares_destroy(channel_);
    for (auto& [id, lookup] : in_flight_) lookup.done(Error{"resolver shut down"});
    for (Request& request : incoming_) request.done(Error{"resolver shut down"});
  }

  void resolve(std::string host, std::uint16_t port, Clock::time_point deadline,
               LookupCallback done) override {
    {
      std::lock_guard lock(mutex_);
      incoming_.push_back({std::move(host), port, deadline, std::move(done)});
    }
    wake_.notify_all();
  }

 private:
  struct Request {
    std::string host;
    std::uint16_t port;
    Clock::time_point deadline;
    LookupCallback done;
  };
  struct InFlight {
    Clock::time_point deadline;
    LookupCallback done;
  };
  // What c-ares hands back to on_answer.
  struct Tag {
    CaresResolver* resolver;
    std::uint64_t id;
  };

  static void on_answer(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
    const Tag tag = *static_cast<Tag*>(arg);
    delete static_cast<Tag*>(arg);
    LookupResult answer = answer_of(status, result);
    if (result != nullptr) ares_freeaddrinfo(result);
    auto& in_flight = tag.resolver->in_flight_;
    const auto found = in_flight.find(tag.id);
    if (found == in_flight.end()) return;  // its deadline passed already
    LookupCallback done = std::move(found->second.done);
    in_flight.erase(found);
    done(std::move(answer));
  }

  void start(Request request) {
    // An address is its own answer. c-ares (1.18) sends queries for a dotted
    // IPv4 address, ARES_AI_NUMERICHOST or not, and waits for them.
    if (const std::optional<base::ip::Address> address = base::ip::parse(request.host)) {
      request.done(std::vector<std::string>{base::ip::to_string(*address)});
      return;
    }
    const std::uint64_t id = next_id_++;
    if (Clock::now() >= request.deadline) {
      request.done(Error{LOOKUP_TIMED_OUT});
      return;
    }
    in_flight_.emplace(id, InFlight{request.deadline, std::move(request.done)});
    ares_addrinfo_hints hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The name servers' order, without probing routes to sort it.
    hints.ai_flags = ARES_AI_NOSORT | ARES_AI_NUMERICSERV;
    const std::string service = std::to_string(request.port);
    // May answer at once (the hosts file).
    ares_getaddrinfo(channel_, request.host.c_str(), service.c_str(), &hints, on_answer,
                     new Tag{this, id});
  }

  void expire(Clock::time_point now) {
    for (auto entry = in_flight_.begin(); entry != in_flight_.end();) {
      if (entry->second.deadline > now) {
        ++entry;
        continue;
      }
      LookupCallback done = std::move(entry->second.done);
      entry = in_flight_.erase(entry);
      done(Error{LOOKUP_TIMED_OUT});
    }
  }

  // How long select() may wait: until c-ares's next retry, the next deadline
  // or the next pick-up of new requests, whichever comes first.
  timeval wait_time(Clock::time_point now) {
    auto limit = std::chrono::duration_cast<std::chrono::microseconds>(PICK_UP_INTERVAL);
    for (const auto& [id, lookup] : in_flight_) {
      limit = std::min(limit, std::chrono::duration_cast<std::chrono::microseconds>(
                                  std::max(lookup.deadline - now, Clock::duration::zero())));
    }
    timeval max_wait{0, static_cast<long>(limit.count())};
    timeval storage{};
    const timeval* next = ares_timeout(channel_, &max_wait, &storage);
    return *next;
  }

  void run() {
    for (;;) {
      std::deque<Request> batch;
      {
        std::unique_lock lock(mutex_);
        if (in_flight_.empty()) {
          wake_.wait(lock, [&] { return stopping_ || !incoming_.empty(); });
        }
        if (stopping_) return;
        batch.swap(incoming_);
      }
      for (Request& request : batch) start(std::move(request));
      if (in_flight_.empty()) continue;

      fd_set readers;
      fd_set writers;
      FD_ZERO(&readers);
      FD_ZERO(&writers);
      const int count = ares_fds(channel_, &readers, &writers);
      timeval wait = wait_time(Clock::now());
      if (count > 0) {
        select(count, &readers, &writers, nullptr, &wait);
        ares_process(channel_, &readers, &writers);
      } else {
        // Nothing to watch (c-ares between tries): wait for time or requests.
        std::unique_lock lock(mutex_);
        wake_.wait_for(lock,
                       std::chrono::microseconds(wait.tv_usec) + std::chrono::seconds(wait.tv_sec));
        lock.unlock();
        ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      }
      expire(Clock::now());
    }
  }

  ares_channel channel_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Request> incoming_;
  bool stopping_ = false;
  // Only the thread touches these (and the destructor once it has ended).
  std::map<std::uint64_t, InFlight> in_flight_;
  std::uint64_t next_id_ = 0;
  std::thread thread_;
};

}  // namespace

Result<std::shared_ptr<Resolver>> make_system_resolver(const ResolverConfig& config) {
  return CaresResolver::make(config);
}

}  // namespace platform
