#include "testing/reserved_ports.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <random>
#include <set>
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

// How many ports a busy preferred port moves along.
constexpr std::size_t MOVES = 4;

// A port below the blocks that may stand for its decade: not privileged, not
// on the ladder of the program's preferred SOCKS port (1080 and its +1
// steps), and outside the ephemeral range.
bool may_stand_for_a_decade(std::uint32_t port, PortRange ephemeral) {
  if (port < 1024 || port >= LOWEST_RESERVED_PORT) return false;
  if (port >= 1080 && port <= 1080 + 200) return false;
  return port < ephemeral.low || port > ephemeral.high;
}

class Reservation {
 public:
  std::vector<std::uint16_t> take(std::size_t count) {
    std::lock_guard lock(mutex_);
    std::vector<std::uint16_t> ports;
    while (ports.size() < count) {
      if (next_ + 1 >= block_end_) {
        next_ = reserve_block();
        block_end_ = next_ + PORT_BLOCK_SIZE;
      }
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

  // From the block at or after `from` (the cursor's when none is given).
  std::optional<std::pair<std::uint16_t, std::uint16_t>> take_decade(
      std::optional<std::uint16_t> from) {
    std::lock_guard lock(mutex_);
    ensure_blocks();
    const PortRange ephemeral = ephemeral_port_range();
    const std::size_t start =
        from ? static_cast<std::size_t>(std::lower_bound(blocks_.begin(), blocks_.end(), *from) -
                                        blocks_.begin()) %
                   blocks_.size()
             : cursor_;
    // A block none of whose tenths may stand for its decade (those of
    // 10800-12800 are the preferred SOCKS port's ladder) is passed over
    // unlocked; a block locked whose ports turn out busy counts as a try.
    int busy = 0;
    for (std::size_t tried = 0; tried < blocks_.size() && busy < 8; ++tried) {
      const std::size_t at = (start + tried) % blocks_.size();
      const std::uint32_t first = blocks_[at];
      std::vector<std::uint32_t> decades;
      for (std::uint32_t decade = (first + 9) / 10 * 10; decade < first + PORT_BLOCK_SIZE;
           decade += 10) {
        if (may_stand_for_a_decade(decade / 10, ephemeral)) decades.push_back(decade);
      }
      if (decades.empty() || !lock_block(static_cast<std::uint16_t>(first))) continue;
      if (!from) cursor_ = (at + 1) % blocks_.size();
      for (std::uint32_t decade : decades) {
        const auto port = static_cast<std::uint16_t>(decade / 10);
        if (platform::can_listen_on_loopback(port) &&
            platform::can_listen_on_loopback(static_cast<std::uint16_t>(decade))) {
          return std::pair{port, static_cast<std::uint16_t>(decade)};
        }
      }
      ++busy;  // the block's other ports stay this process's, unused
    }
    return std::nullopt;
  }

  std::optional<std::uint16_t> take_with_rungs(unsigned rungs) {
    std::lock_guard lock(mutex_);
    ensure_blocks();
    const std::set<std::uint16_t> usable(blocks_.begin(), blocks_.end());
    auto block_of = [](std::uint32_t port) { return port - port % PORT_BLOCK_SIZE; };
    for (std::size_t tried = 0; tried < blocks_.size(); ++tried) {
      const std::uint32_t first = blocks_[(cursor_ + tried) % blocks_.size()];
      // The block's first port, and each rung with the port above it in one
      // block that a reservation may use.
      std::vector<std::uint32_t> needed = {first};
      for (unsigned rung = 1; rung <= rungs; ++rung) {
        const std::uint32_t port = first + 10000 * rung;
        if (port + 1 > 65535 || block_of(port) != block_of(port + 1) ||
            !usable.contains(static_cast<std::uint16_t>(block_of(port)))) {
          needed.clear();
          break;
        }
        needed.push_back(block_of(port));
      }
      if (needed.empty()) continue;
      bool locked = true;
      for (std::uint32_t block : needed) locked = locked && lock_block(block);
      if (!locked) continue;  // what was locked stays this process's, unused
      bool free = true;
      for (unsigned rung = 0; rung <= rungs; ++rung) {
        const std::uint32_t port = first + 10000 * rung;
        free = free && platform::can_listen_on_loopback(static_cast<std::uint16_t>(port)) &&
               platform::can_listen_on_loopback(static_cast<std::uint16_t>(port + 1));
      }
      if (free) return static_cast<std::uint16_t>(first);
    }
    return std::nullopt;
  }

  bool holds(std::uint16_t port) const {
    std::lock_guard lock(mutex_);
    for (std::uint32_t first : held_) {
      if (port >= first && port < first + PORT_BLOCK_SIZE) return true;
    }
    return false;
  }

 private:
  // Locks the next free block for this process and returns its first port.
  std::uint32_t reserve_block() {
    ensure_blocks();
    for (std::size_t tried = 0; tried < blocks_.size(); ++tried) {
      const std::uint16_t first = blocks_[cursor_];
      cursor_ = (cursor_ + 1) % blocks_.size();
      if (lock_block(first)) return first;
    }
    throw std::runtime_error("every loopback port block is reserved by another process");
  }

  // Takes the block at `first` for this process: false when another process
  // (or this one already) holds it.
  bool lock_block(std::uint16_t first) {
    if (!detail::lock_for_process_life(reservation_directory() /
                                       base::utf8::to_path(std::to_string(first) + ".lock"))) {
      return false;
    }
    held_.push_back(first);
    return true;
  }

  void ensure_blocks() {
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
  }

  mutable std::mutex mutex_;
  std::vector<std::uint16_t> blocks_;
  std::vector<std::uint16_t> held_;
  std::size_t cursor_ = 0;
  std::uint32_t next_ = 0;
  std::uint32_t block_end_ = 0;
};

Reservation& reservation() {
  static Reservation reservation;
  return reservation;
}

}  // namespace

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
  return reservation().take(count);
}

std::vector<std::uint16_t> reserved_port_moves(std::uint16_t preferred) {
  static std::mutex mutex;
  static std::map<std::uint16_t, std::vector<std::uint16_t>> moves;
  std::lock_guard lock(mutex);
  auto [found, added] = moves.try_emplace(preferred);
  if (added) found->second = free_loopback_ports(MOVES);
  return found->second;
}

bool reserved_by_this_process(std::uint16_t port) { return reservation().holds(port); }

std::optional<std::pair<std::uint16_t, std::uint16_t>> reserved_port_with_decade() {
  return reservation().take_decade(std::nullopt);
}

namespace detail {
std::optional<std::pair<std::uint16_t, std::uint16_t>> reserved_port_with_decade_from(
    std::uint16_t first_block) {
  return reservation().take_decade(first_block);
}
}  // namespace detail

std::optional<std::uint16_t> reserved_port_with_rungs(unsigned rungs) {
  return reservation().take_with_rungs(rungs);
}

}  // namespace testing_support
