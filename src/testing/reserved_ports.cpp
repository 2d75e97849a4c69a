#include "testing/reserved_ports.h"

#include <mutex>
#include <random>
#include <stdexcept>
#include <string>

#include "base/utf8.h"
#include "platform/local_port.h"

namespace testing_support {
namespace {

// The program's preferred SOCKS, HTTP and controller ports and their +10000
// rungs: another test's engine may move onto one of them.
bool holds_preferred_port(std::uint32_t first) {
  for (std::uint32_t port = first; port < first + PORT_BLOCK_SIZE; ++port) {
    const std::uint32_t rest = port % 10000;
    if (rest == 1080 || rest == 1081 || rest == 9090) return true;
  }
  return false;
}

class Reservation {
 public:
  std::vector<std::uint16_t> take(std::size_t count) {
    std::lock_guard lock(mutex_);
    std::vector<std::uint16_t> ports;
    while (ports.size() < count) {
      if (next_ + 1 >= block_end_) reserve_block();
      const auto port = static_cast<std::uint16_t>(next_);
      next_ += 2;
      // A port some other program holds anyway is passed over.
      if (platform::can_listen_on_loopback(port) &&
          platform::can_listen_on_loopback(static_cast<std::uint16_t>(port + 1))) {
        ports.push_back(port);
      }
    }
    return ports;
  }

 private:
  void reserve_block() {
    if (blocks_.empty()) {
      blocks_ = candidate_blocks(ephemeral_port_range());
      if (blocks_.empty()) {
        throw std::runtime_error("no loopback port block lies outside the ephemeral range");
      }
      // Processes started together begin at different blocks.
      cursor_ = std::random_device{}() % blocks_.size();
      std::error_code ignored;
      std::filesystem::create_directories(reservation_directory(), ignored);
      // Shared by every user's tests; sticky, so that no one removes another's
      // lock file (and with it the lock).
      std::filesystem::permissions(reservation_directory(),
                                   std::filesystem::perms::all | std::filesystem::perms::sticky_bit,
                                   std::filesystem::perm_options::add, ignored);
    }
    for (std::size_t tried = 0; tried < blocks_.size(); ++tried) {
      const std::uint16_t first = blocks_[cursor_];
      cursor_ = (cursor_ + 1) % blocks_.size();
      if (!detail::lock_for_process_life(reservation_directory() /
                                         base::utf8::to_path(std::to_string(first) + ".lock"))) {
        continue;
      }
      next_ = first;
      block_end_ = static_cast<std::uint32_t>(first) + PORT_BLOCK_SIZE;
      return;
    }
    throw std::runtime_error("every loopback port block is reserved by another process");
  }

  std::mutex mutex_;
  std::vector<std::uint16_t> blocks_;
  std::size_t cursor_ = 0;
  std::uint32_t next_ = 0;
  std::uint32_t block_end_ = 0;
};

}  // namespace

std::filesystem::path reservation_directory() {
  return std::filesystem::temp_directory_path() / "tessal-test-ports";
}

std::vector<std::uint16_t> candidate_blocks(PortRange ephemeral) {
  std::vector<std::uint16_t> blocks;
  for (std::uint32_t first = LOWEST_RESERVED_PORT; first + PORT_BLOCK_SIZE - 1 <= 65535;
       first += PORT_BLOCK_SIZE) {
    const std::uint32_t last = first + PORT_BLOCK_SIZE - 1;
    if (last >= ephemeral.low && first <= ephemeral.high) continue;
    if (holds_preferred_port(first)) continue;
    blocks.push_back(static_cast<std::uint16_t>(first));
  }
  return blocks;
}

std::vector<std::uint16_t> free_loopback_ports(std::size_t count) {
  static Reservation reservation;
  return reservation.take(count);
}

}  // namespace testing_support
