/*
 * Reads the kernel's route and mount tables to tell whether the tunnel device is ready and whether
 * a killed helper left its mount on /etc/resolv.conf, removes such mounts, and words TUN mode's
 * messages for Linux. The tun_system functions only parse the text they are given; the tun_mode
 * functions read the live files, make the system calls and pass the text to those parsers. Nothing
 * is kept between calls, so each answer holds only for the moment of its reading.
 */
#include "platform/tun_mode.h"

#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/linux/tun_system.h"
#include "platform/linux/whole_file.h"

namespace platform::tun_system {
namespace {

// A run of blanks counts as one separator, so no field is empty. The views point into `line`,
// whose text must outlive them.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t start = line.find_first_not_of(" \t", at);
    if (start == std::string_view::npos) break;
    const std::size_t end = std::min(line.find_first_of(" \t", start), line.size());
    fields.push_back(line.substr(start, end - start));
    at = end;
  }
  return fields;
}

// A closing line feed adds no empty last line: "a\nb\n" gives "a" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The mount table writes a space, tab, line feed and backslash as \ooo.
std::string unescape(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // Three characters must follow the backslash, or it is kept as it stands. "\040" is octal for
    // 32, a space; the loop's own step then passes the last digit.
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string digits(field.substr(i + 1, 3));
      if (digits.size() == 3 && digits.find_first_not_of("01234567") == std::string::npos) {
        out += static_cast<char>(std::strtol(digits.c_str(), nullptr, 8));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

bool alphanumeric(std::string_view text) {
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool has_catch_all_route(std::string_view route_table, std::string_view name) {
  constexpr unsigned long RTF_UP_FLAG = 0x1;
  for (std::string_view line : lines_of(route_table)) {
    // Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT
    const std::vector<std::string_view> fields = fields_of(line);
    // The mask is the eighth field, so a shorter row cannot be judged. The whole name is compared,
    // which keeps "tessal-tun2" from passing for "tessal-tun".
    if (fields.size() < 8 || fields[0] != name) continue;
    char* end = nullptr;
    const std::string flags_text(fields[3]);
    const unsigned long flags = std::strtoul(flags_text.c_str(), &end, 16);
    if (end == flags_text.c_str() || *end != '\0' || (flags & RTF_UP_FLAG) == 0) continue;
    const std::string mask_text(fields[7]);
    const unsigned long mask = std::strtoul(mask_text.c_str(), &end, 16);
    if (end == mask_text.c_str() || *end != '\0' || mask_text.size() != 8) continue;
    // Written in the kernel's byte order: only the count of bits matters.
    if (std::popcount(mask) <= 1) return true;
  }
  return false;
}

bool is_helper_resolv_mount(std::string_view line) {
  // id parent major:minor root mount-point options [optional fields] - type source super-options
  const std::vector<std::string_view> fields = fields_of(line);
  if (fields.size() < 6 || unescape(fields[4]) != "/etc/resolv.conf") return false;
  bool read_only = false;
  std::stringstream options{std::string(fields[5])};
  // Options are compared whole, so the "ro" inside another word does not count. These are the
  // mount's own options; the file system's, at the line's end, may still say rw.
  for (std::string option; std::getline(options, option, ',');) read_only |= option == "ro";
  if (!read_only) return false;
  const std::string root = unescape(fields[3]);
  constexpr std::string_view DELETED = "//deleted";
  if (root.size() <= DELETED.size() ||
      root.compare(root.size() - DELETED.size(), DELETED.size(), DELETED) != 0) {
    return false;
  }
  const std::string file = root.substr(0, root.size() - DELETED.size());
  // Without a slash, rfind gives npos, and adding 1 wraps to 0: the whole text is then the name.
  const std::string name = file.substr(file.rfind('/') + 1);
  constexpr std::string_view PREFIX = ".tmp";
  return name.size() == PREFIX.size() + 32 && name.compare(0, PREFIX.size(), PREFIX) == 0 &&
         alphanumeric(std::string_view(name).substr(PREFIX.size()));
}

bool is_helper_resolv_text(std::string_view text) {
  constexpr std::string_view PREFIX = "nameserver ";
  if (text.empty() || text.back() != '\n') return false;
  text.remove_suffix(1);
  if (text.find('\n') != std::string_view::npos || text.substr(0, PREFIX.size()) != PREFIX) {
    return false;
  }
  const std::string_view address = text.substr(PREFIX.size());
  // This checks the characters only, not that they form a valid address.
  return !address.empty() &&
         address.find_first_not_of("0123456789abcdefABCDEF.:") == std::string_view::npos;
}

}  // namespace platform::tun_system

namespace platform::tun_mode {
namespace {

constexpr std::string_view TURN_OFF = "turn TUN mode off in Settings to use the system proxy";
constexpr const char* RESOLV_CONF = "/etc/resolv.conf";

// The helper's pin on top of /etc/resolv.conf (the last such line of the
// table is the one seen there), and that the file reads as the helper's.
bool helper_pin_on_top() {
  auto table = whole_file::read("/proc/self/mountinfo");
  if (!table || !*table) return false;
  bool helper_on_top = false;
  std::stringstream lines(**table);
  for (std::string line; std::getline(lines, line);) {
    const bool on_resolv_conf = line.find(" /etc/resolv.conf ") != std::string::npos;
    // Each later mount on the file overwrites the verdict, so a foreign mount above the helper's
    // gives false and is left alone.
    if (on_resolv_conf) helper_on_top = tun_system::is_helper_resolv_mount(line);
  }
  if (!helper_on_top) return false;
  auto text = whole_file::read(RESOLV_CONF);
  return text && *text && tun_system::is_helper_resolv_text(**text);
}

}  // namespace

std::optional<TunnelDevice> find_tunnel_device(std::string_view name) {
  const std::string device(name);
  // IFNAMSIZ is 16 and counts the closing NUL, so 15 characters is the longest name. This also
  // keeps the copy into ifr_name below within bounds.
  if (device.empty() || device.size() >= IFNAMSIZ) return std::nullopt;
  const unsigned index = ::if_nametoindex(device.c_str());
  if (index == 0) return std::nullopt;
  TunnelDevice found{.index = index};
  const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // The device exists, so its index is still reported when its state cannot be read.
  if (probe < 0) return found;
  ifreq request{};
  std::memcpy(request.ifr_name, device.c_str(), device.size());
  const bool up = ::ioctl(probe, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_UP) != 0;
  ::close(probe);
  if (!up) return found;
  auto routes = whole_file::read("/proc/self/net/route");
  found.ready = routes && *routes && tun_system::has_catch_all_route(**routes, name);
  return found;
}

// Returns how many mounts were removed, 0 if the helper's is not on top. The table is read again
// before each round, because an unmount uncovers what lay below. A failure returns the error
// alone, though mounts removed in earlier rounds stay removed.
Result<int> clear_helper_leftovers() {
  int undone = 0;
  // A pin can lie on another one (a second helper killed in turn).
  for (int round = 0; round < 8 && helper_pin_on_top(); ++round) {
    // UMOUNT_NOFOLLOW keeps the call from following /etc/resolv.conf to another file where it is a
    // symbolic link.
    if (::umount2(RESOLV_CONF, UMOUNT_NOFOLLOW) != 0) {
      return Error{std::string("cannot undo the tunnel helper's mount on /etc/resolv.conf: ") +
                   std::strerror(errno)};
    }
    ++undone;
  }
  return undone;
}

std::string_view helper_file_name() { return "tun2proxy-bin"; }

bool needs_wintun_dll() { return false; }

std::string helper_missing_message() {
  return "TUN mode needs the tunnel helper tun2proxy-bin next to the tessal executable (or in "
         "its binaries folder), and it is not there: install it there, or " +
         std::string(TURN_OFF);
}

std::string rights_missing_message(std::string_view cause) {
  // There is no prompt on Linux: the elevation's text says what to do.
  std::string message(cause.empty() ? std::string_view("start Tessal as root for TUN mode")
                                    : cause);
  // The cause now opens a sentence, so an ASCII small letter is raised. The fallback text keeps
  // the message from being empty here.
  if (message[0] >= 'a' && message[0] <= 'z')
    message[0] = static_cast<char>(message[0] - 'a' + 'A');
  return message + ", or " + std::string(TURN_OFF);
}

std::string startup_rights_missing_line() {
  return "[startup] not running as root \xE2\x80\x94 TUN mode will fail at connect time; start "
         "Tessal as root for TUN mode, or " +
         std::string(TURN_OFF);
}

}  // namespace platform::tun_mode
