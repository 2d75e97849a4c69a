#pragma once

// A text picture of the machine's network at moments of interest of a
// connection (the default routes, the DNS servers, the adapters that are up or
// wintun's), gathered with the Windows tools and written to the diagnostic log
// at debug level ("[netsnap]", target tessal_lib::core::netsnap). On a system
// without those tools (Linux) nothing is run and a debug line says so. Never
// fails; synchronous, blocking the caller for the three tool runs; any thread.

#include <string>
#include <string_view>

namespace base {
class Services;
}

namespace core::netsnap {

struct Snapshot {
  std::string routes;
  std::string dns_servers;
  std::string adapters;
};

// The lines of `route print 0.0.0.0` output that begin (after leading white
// space) with "0.0.0.0", "::/0" or "Network Destination", whole and without
// consecutive repeats; the first 30 lines of the output when none does.
std::string route_text(std::string_view output);

// Runs the three tools; a tool that cannot be started yields its fallback
// text ("(route print failed: ...)", "(Get-DnsClientServerAddress failed:
// ...)", "(Get-NetAdapter failed: ...)"). Needs the Windows tools.
Snapshot gather(const base::Services& services);

// Gathers a snapshot and logs it at debug level under `label`
// ("before-connect", "after-tun-up", "periodic-30s") with its duration.
void snapshot(const base::Services& services, std::string_view label);

}  // namespace core::netsnap
