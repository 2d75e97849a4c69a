/*
 * Turns the kernel's TCP table text into Socket records and maps socket inodes to the processes
 * holding them. parse_table cuts the text into lines and fields, and parse_endpoint and
 * parse_number reject malformed ones, so a bad row is dropped without failing the table.
 * socket_owners walks the numbered folders under proc and matches descriptor links against the
 * wanted inodes. The inode is the one thing that ties the two halves together.
 */
#include "platform/linux/proc_net.h"

#include <charconv>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>

#include <unistd.h>

namespace platform::proc_net {
namespace {

namespace fs = std::filesystem;

// Accepts the text only if all of it is one number that fits T: "12a", an empty text and an
// overflowing value all give nullopt.
template <class T>
std::optional<T> parse_number(std::string_view text, int base) {
  T value = 0;
  const auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || status != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// "0100007F:0CEA": the address as the kernel prints it (each 32-bit word of
// the network-order address as a native integer in hexadecimal) and the port
// in host order.
bool parse_endpoint(std::string_view text, bool ipv6, std::array<std::uint8_t, 16>& address,
                    std::uint16_t& port) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view hex = text.substr(0, colon);
  const std::size_t words = ipv6 ? 4 : 1;
  // Eight hex digits make one word, so an address must have 8 digits for IPv4 or 32 for IPv6; a
  // row of the other kind fails here.
  if (hex.size() != 8 * words) return false;
  for (std::size_t w = 0; w < words; ++w) {
    auto word = parse_number<std::uint32_t>(hex.substr(8 * w, 8), 16);
    if (!word) return false;
    // Writing the word back in native byte order undoes the kernel's printing: on a little-endian
    // machine 0100007F is stored as the octets 7F 00 00 01, which is 127.0.0.1.
    std::memcpy(address.data() + 4 * w, &*word, 4);
  }
  auto number = parse_number<std::uint16_t>(text.substr(colon + 1), 16);
  if (!number) return false;
  port = *number;
  return true;
}

// Splits on runs of spaces, so column padding yields no empty fields. The views point into the
// caller's text and must not outlive it.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::vector<Socket> parse_table(std::string_view text, bool ipv6) {
  // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ...
  std::vector<Socket> sockets;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // A last line without a newline empties the text, which ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const auto parts = fields(line);
    // The inode is field 9, so ten fields are needed. The heading falls out because its first
    // field, "sl", has no colon.
    if (parts.size() < 10 || !parts[0].ends_with(':')) continue;
    Socket socket;
    socket.ipv6 = ipv6;
    auto state = parse_number<std::uint32_t>(parts[3], 16);
    auto inode = parse_number<std::uint64_t>(parts[9], 10);
    if (!state || !inode ||
        !parse_endpoint(parts[1], ipv6, socket.local_address, socket.local_port) ||
        !parse_endpoint(parts[2], ipv6, socket.remote_address, socket.remote_port)) {
      continue;
    }
    socket.state = *state;
    socket.inode = *inode;
    sockets.push_back(socket);
  }
  return sockets;
}

std::map<std::uint64_t, std::uint32_t> socket_owners(const std::set<std::uint64_t>& inodes,
                                                     const fs::path& proc) {
  std::map<std::uint64_t, std::uint32_t> owners;
  if (inodes.empty()) return owners;
  std::error_code error;
  // An error while opening or advancing ends the walk, and the owners found so far are still
  // returned.
  for (fs::directory_iterator process(proc, error), end; !error && process != end;
       process.increment(error)) {
    auto pid = parse_number<std::uint32_t>(process->path().filename().native(), 10);
    if (!pid) continue;
    // Processes come and go, and other users' descriptors may be closed to us:
    // whatever cannot be read is passed over.
    std::error_code fd_error;
    for (fs::directory_iterator fd(process->path() / "fd", fd_error), fd_end;
         !fd_error && fd != fd_end; fd.increment(fd_error)) {
      char target[64];
      // readlink adds no terminator, so the length bounds the view. The longest socket link, with
      // a 20-digit inode, takes 29 characters and fits.
      const ssize_t length = ::readlink(fd->path().c_str(), target, sizeof target - 1);
      if (length <= 0) continue;
      const std::string_view link(target, static_cast<std::size_t>(length));
      if (!link.starts_with("socket:[") || !link.ends_with(']')) continue;
      // Drops the 8-character prefix and the closing bracket: "socket:[100]" has 12 characters, so
      // 3 remain, "100".
      auto inode = parse_number<std::uint64_t>(link.substr(8, link.size() - 9), 10);
      if (!inode || !inodes.contains(*inode)) continue;
      auto [slot, added] = owners.emplace(*inode, *pid);
      // Folder order is not numeric, so pid 42 may be seen before 7; comparing makes the result
      // independent of that order.
      if (!added && *pid < slot->second) slot->second = *pid;
    }
  }
  return owners;
}

}  // namespace platform::proc_net
