// The tunnel helper's routes: what its set-up will add and delete, read from
// the kernel's route table over rtnetlink just before it starts, and their
// undoing once it ended. The plan follows tun2proxy 0.8.7's set-up (its
// tproxy-config): routes of the main table sorted most specific first; a
// bypass address whose first matching route is a default route gets a copy
// of that route narrowed to the address; the first IPv6 default route is
// deleted.

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/linux/tun_system.h"
#include "platform/tun_mode.h"

namespace platform::tun_system {
namespace {

struct RouteView {
  unsigned char family = 0;
  unsigned char dst_len = 0;
  std::array<unsigned char, 16> dst{};
  std::uint32_t table = 0;
};

std::size_t address_size(unsigned char family) {
  return family == AF_INET ? 4 : family == AF_INET6 ? 16 : 0;
}

// Calls `each(type, payload)` for each attribute after the rtmsg header.
template <typename Each>
void for_each_attribute(std::string_view message, Each each) {
  std::size_t offset = NLMSG_ALIGN(sizeof(rtmsg));
  while (offset + sizeof(rtattr) <= message.size()) {
    rtattr attribute{};
    std::memcpy(&attribute, message.data() + offset, sizeof attribute);
    if (attribute.rta_len < sizeof(rtattr) || offset + attribute.rta_len > message.size()) break;
    each(attribute.rta_type,
         message.substr(offset + RTA_LENGTH(0), attribute.rta_len - RTA_LENGTH(0)),
         message.substr(offset, attribute.rta_len));
    offset += RTA_ALIGN(attribute.rta_len);
  }
}

std::optional<RouteView> view_of(std::string_view message) {
  if (message.size() < sizeof(rtmsg)) return std::nullopt;
  rtmsg header{};
  std::memcpy(&header, message.data(), sizeof header);
  RouteView view{
      .family = header.rtm_family, .dst_len = header.rtm_dst_len, .table = header.rtm_table};
  const std::size_t size = address_size(view.family);
  if (size == 0 || view.dst_len > size * 8) return std::nullopt;
  for_each_attribute(message, [&](unsigned short type, std::string_view payload, std::string_view) {
    if (type == RTA_DST && payload.size() == size)
      std::memcpy(view.dst.data(), payload.data(), size);
    if (type == RTA_TABLE && payload.size() == sizeof(std::uint32_t)) {
      std::memcpy(&view.table, payload.data(), sizeof view.table);
    }
  });
  return view;
}

bool contains(const RouteView& route, const std::array<unsigned char, 16>& address) {
  const unsigned bits = route.dst_len;
  for (unsigned bit = 0; bit < bits; ++bit) {
    const unsigned mask = 0x80u >> (bit % 8);
    if ((route.dst[bit / 8] & mask) != (address[bit / 8] & mask)) return false;
  }
  return true;
}

std::string attribute(unsigned short type, std::string_view payload) {
  rtattr header{};
  header.rta_type = type;
  header.rta_len = static_cast<unsigned short>(RTA_LENGTH(payload.size()));
  std::string bytes(RTA_SPACE(payload.size()), '\0');
  std::memcpy(bytes.data(), &header, sizeof header);
  std::memcpy(bytes.data() + RTA_LENGTH(0), payload.data(), payload.size());
  return bytes;
}

// `message` with the kernel's own statistics left out (never part of a
// request), and with its destination set to `dst`/`dst_len` when given.
std::string request_from(std::string_view message, const unsigned char* dst = nullptr,
                         std::size_t size = 0) {
  rtmsg header{};
  std::memcpy(&header, message.data(), sizeof header);
  if (dst) header.rtm_dst_len = static_cast<unsigned char>(size * 8);
  std::string out(NLMSG_ALIGN(sizeof(rtmsg)), '\0');
  std::memcpy(out.data(), &header, sizeof header);
  for_each_attribute(message, [&](unsigned short type, std::string_view, std::string_view whole) {
    if (type == RTA_CACHEINFO || (dst && type == RTA_DST)) return;
    out.append(whole);
    out.append(RTA_ALIGN(whole.size()) - whole.size(), '\0');
  });
  if (dst) out += attribute(RTA_DST, std::string_view(reinterpret_cast<const char*>(dst), size));
  return out;
}

// The main table's routes of one family, most specific first (the dump's
// order kept among equals, as the helper sorts them).
std::vector<std::pair<RouteView, std::string_view>> main_routes(
    const std::vector<std::string>& dump) {
  std::vector<std::pair<RouteView, std::string_view>> routes;
  for (const std::string& message : dump) {
    auto view = view_of(message);
    if (view && view->table == RT_TABLE_MAIN) {
      routes.emplace_back(*view, message);
    }
  }
  std::stable_sort(routes.begin(), routes.end(),
                   [](const auto& a, const auto& b) { return a.first.dst_len > b.first.dst_len; });
  return routes;
}

}  // namespace

tun_mode::HelperRoutes plan_helper_routes(const std::vector<std::string>& ipv4_dump,
                                          const std::vector<std::string>& ipv6_dump,
                                          const std::vector<std::string>& bypass) {
  tun_mode::HelperRoutes plan;
  const auto ipv4 = main_routes(ipv4_dump);
  const auto ipv6 = main_routes(ipv6_dump);
  for (const std::string& entry : bypass) {
    std::array<unsigned char, 16> address{};
    unsigned char family = AF_INET;
    if (::inet_pton(AF_INET, entry.c_str(), address.data()) != 1) {
      family = AF_INET6;
      if (::inet_pton(AF_INET6, entry.c_str(), address.data()) != 1) continue;
    }
    const std::size_t size = address_size(family);
    for (const auto& [route, message] : family == AF_INET ? ipv4 : ipv6) {
      if (!contains(route, address)) continue;
      // A more specific route carries it already (the helper's own copy
      // among them, which it would find there and not take as its own).
      if (route.dst_len == 0) plan.added.push_back(request_from(message, address.data(), size));
      break;
    }
  }
  for (const auto& [route, message] : ipv6) {
    if (route.dst_len != 0) continue;
    plan.removed.push_back(request_from(message));
    break;
  }
  return plan;
}

}  // namespace platform::tun_system

namespace platform::tun_mode {
namespace {

// One rtnetlink socket: dumps of the route table and requests answered with
// their acknowledgement.
class RouteSocket {
 public:
  RouteSocket() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {}
  RouteSocket(const RouteSocket&) = delete;
  RouteSocket& operator=(const RouteSocket&) = delete;
  ~RouteSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool open() const { return fd_ >= 0; }

  Result<std::vector<std::string>> dump(unsigned char family) {
    rtmsg request{};
    request.rtm_family = family;
    std::vector<std::string> routes;
    if (int failed = exchange(
            RTM_GETROUTE, NLM_F_DUMP,
            std::string_view(reinterpret_cast<const char*>(&request), sizeof request), &routes)) {
      return Error{std::string("cannot read the route table: ") + std::strerror(failed)};
    }
    return routes;
  }

  // 0, or the kernel's errno for the request.
  int request(unsigned short type, unsigned short flags, std::string_view message) {
    return exchange(type, static_cast<unsigned short>(flags | NLM_F_ACK), message, nullptr);
  }

 private:
  int exchange(unsigned short type, unsigned short flags, std::string_view payload,
               std::vector<std::string>* routes) {
    nlmsghdr header{};
    header.nlmsg_len = static_cast<unsigned>(NLMSG_LENGTH(payload.size()));
    header.nlmsg_type = type;
    header.nlmsg_flags = static_cast<unsigned short>(NLM_F_REQUEST | flags);
    header.nlmsg_seq = ++sequence_;
    std::string out(NLMSG_SPACE(payload.size()), '\0');
    std::memcpy(out.data(), &header, sizeof header);
    std::memcpy(out.data() + NLMSG_LENGTH(0), payload.data(), payload.size());
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<const sockaddr*>(&kernel),
                 sizeof kernel) < 0) {
      return errno;
    }
    std::vector<char> buffer(64 * 1024);
    for (;;) {
      const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (got < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      auto length = static_cast<int>(got);
      for (auto* reply = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(reply, length);
           reply = NLMSG_NEXT(reply, length)) {
        if (reply->nlmsg_seq != sequence_) continue;
        if (reply->nlmsg_type == NLMSG_DONE) return 0;
        if (reply->nlmsg_type == NLMSG_ERROR) {
          nlmsgerr answer{};
          std::memcpy(&answer, NLMSG_DATA(reply), sizeof answer);
          return -answer.error;
        }
        if (routes && reply->nlmsg_type == RTM_NEWROUTE) {
          routes->emplace_back(static_cast<const char*>(NLMSG_DATA(reply)),
                               reply->nlmsg_len - NLMSG_LENGTH(0));
        }
      }
    }
  }

  int fd_;
  unsigned sequence_ = 0;
};

}  // namespace

Result<HelperRoutes> routes_before_helper(const std::vector<std::string>& bypass) {
  RouteSocket routes;
  if (!routes.open())
    return Error{std::string("cannot read the route table: ") + std::strerror(errno)};
  auto ipv4 = routes.dump(AF_INET);
  if (!ipv4) return ipv4.error();
  auto ipv6 = routes.dump(AF_INET6);
  if (!ipv6) return ipv6.error();
  return tun_system::plan_helper_routes(*ipv4, *ipv6, bypass);
}

Result<int> undo_helper_routes(const HelperRoutes& plan) {
  if (plan.empty()) return 0;
  RouteSocket routes;
  if (!routes.open())
    return Error{std::string("cannot change the route table: ") + std::strerror(errno)};
  int changed = 0;
  std::optional<Error> first_failure;
  const auto failed = [&](const char* what, int code) {
    if (!first_failure) {
      first_failure = Error{std::string("cannot ") + what +
                            " the tunnel helper's route: " + std::strerror(code)};
    }
  };
  // Without the right to change routes no helper of this process changed any
  // (it runs with the process's rights): EPERM is nothing to undo.
  for (const std::string& route : plan.added) {
    // Gone already: the helper's own clean-up removed it.
    if (int code = routes.request(RTM_DELROUTE, 0, route); code == 0) {
      ++changed;
    } else if (code != ESRCH && code != EPERM) {
      failed("remove", code);
    }
  }
  if (!plan.removed.empty()) {
    // Put back only where the table has no such default route now (the
    // helper's clean-up restored it, or the network gave a new one).
    auto ipv6 = routes.dump(AF_INET6);
    if (!ipv6) return ipv6.error();
    const bool has_default = !tun_system::plan_helper_routes({}, *ipv6, {}).removed.empty();
    for (const std::string& route : plan.removed) {
      if (has_default) break;
      if (int code = routes.request(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, route); code == 0) {
        ++changed;
      } else if (code != EEXIST && code != EPERM) {
        failed("put back", code);
      }
    }
  }
  if (first_failure) return *first_failure;
  return changed;
}

}  // namespace platform::tun_mode
