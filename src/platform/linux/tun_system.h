#pragma once

// Reading what the kernel shows of the tunnel helper's work: the IPv4 route
// table (/proc/self/net/route), the mount table (/proc/self/mountinfo) and
// rtnetlink's dumps of the route tables. Pure parsers, used by tun_mode.cpp
// and helper_routes.cpp.

#include <string>
#include <string_view>
#include <vector>

#include "platform/tun_mode.h"

namespace platform::tun_system {

// Whether `route_table` (the text of /proc/net/route) holds an up IPv4 route
// of prefix length 0 or 1 through the interface `name`: the catch-all the
// helper adds (the default route, or 0.0.0.0/1 and 128.0.0.0/1 when the
// machine has one already).
bool has_catch_all_route(std::string_view route_table, std::string_view name);

// Whether the mount-table line `line` (one line of /proc/self/mountinfo) is
// the helper's pin of /etc/resolv.conf: a read-only bind mount on
// /etc/resolv.conf of a file that is gone, named as the helper's temporary
// files are (".tmp" and 32 letters or digits).
bool is_helper_resolv_mount(std::string_view line);

// Whether `text` (the contents of /etc/resolv.conf) is what the helper
// writes there: one "nameserver <address>" line.
bool is_helper_resolv_text(std::string_view text);

// What the helper's set-up will change, from dumps of the kernel's IPv4 and
// IPv6 route tables (each entry one RTM_NEWROUTE payload: the rtmsg and its
// attributes) and its bypass addresses: each "added" entry is the request
// that adds (or deletes) one bypass route, each "removed" one the request
// that puts the IPv6 default route back.
tun_mode::HelperRoutes plan_helper_routes(const std::vector<std::string>& ipv4_dump,
                                          const std::vector<std::string>& ipv6_dump,
                                          const std::vector<std::string>& bypass);

}  // namespace platform::tun_system
