#pragma once

// The services object: every OS service that core code uses and tests fake,
// in one place, in the way of leveldb's Env. lib/startup builds the real one;
// the test library builds one over a loopback network and a manual clock
// (testing/test_app.h). Core code reaches it through base::AppHandle and
// never builds an OS service itself. Immutable once built; any thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/cancellation.h"
#include "base/ip_address.h"
#include "base/result.h"
#include "platform/http_client.h"
#include "platform/resolver.h"
#include "runtime/runtime.h"

namespace platform {
class ProcessLauncher;
class ToolRunner;
class InternetSettingsStore;
class Elevation;
class NetTables;
class NetworkAdapters;
}  // namespace platform

namespace base {

// Where outgoing connections of downloads may go. The product keeps the
// defaults; the loopback test network narrows them to 127.0.0.1.
struct NetworkPolicy {
  // Replaces the download's private-address guard when set: true when
  // connecting to the address is allowed.
  std::function<bool(const ip::Address& address)> allows_connect;
  // Numeric address every connection binds to; empty lets the system choose.
  std::string local_address;
};

// Where the programs shipped beside the executable are looked for, and the
// SHA-256 digests (64 lower-case hexadecimal digits) fixed for them when the
// program was built. An empty directory is unknown; an empty digest means the
// file is not checked.
struct ShippedFiles {
  std::filesystem::path executable_dir;
  std::filesystem::path resource_dir;
  std::string singbox_sha256;
};

using HttpClientFactory = std::function<Result<std::unique_ptr<platform::HttpClient>>()>;

// Where the engine's local ports move when the one preferred is busy, in the
// order they are tried (core/network/port_allocator.h). Empty keeps the
// allocation's own ladder; the test services move only onto ports their
// process has reserved.
using PortMoves = std::function<std::vector<std::uint16_t>(std::uint16_t preferred)>;

class Services : public std::enable_shared_from_this<Services> {
 public:
  // What the builder puts in. Slots for services that do not exist yet stay
  // empty.
  struct Parts {
    // Not owned: the owner keeps the runtime alive, and shuts it down, before
    // it lets go of the services.
    runtime::Runtime* runtime = nullptr;
    HttpClientFactory http_client_factory;
    std::shared_ptr<platform::Resolver> resolver;
    NetworkPolicy network_policy;
    std::shared_ptr<platform::ProcessLauncher> process_launcher;
    std::shared_ptr<platform::ToolRunner> tool_runner;
    std::shared_ptr<platform::InternetSettingsStore> proxy_settings;
    std::shared_ptr<platform::Elevation> elevation;
    std::shared_ptr<platform::NetTables> net_tables;
    std::shared_ptr<platform::NetworkAdapters> network_adapters;
    // The leak check's IP-echo addresses in place of the setting's, when
    // set: the test services always set it (empty unless a test gives its
    // own), so that no test asks the outside world.
    std::optional<std::vector<std::string>> leak_check_urls;
    ShippedFiles shipped_files;
    PortMoves port_moves;
  };

  explicit Services(Parts parts);

  runtime::Runtime& runtime() const { return *parts_.runtime; }
  // The runtime's clock: steady time, UTC time and timers.
  runtime::Clock& clock() const { return parts_.runtime->clock(); }

  // A new HTTP client for one download. Its exchanges end with
  // base::CANCELLED once the runtime stops (Runtime::stopping), so that no
  // transfer holds the runtime's shutdown up.
  Result<std::unique_ptr<platform::HttpClient>> make_http_client() const;

  platform::Resolver& resolver() const { return *parts_.resolver; }
  // Looks `host` up through the resolver, suspending the caller; the lookup
  // ends at `deadline` at the latest, or at once when the wait is cancelled
  // (with_timeout), its answer then dropped. A numeric `host` (an IP address
  // without brackets) is its own single address, without a lookup. Ends with
  // base::CANCELLED once the lookups are cancelled (cancel_lookups, or the
  // runtime stopping).
  runtime::Task<platform::LookupResult> resolve(
      std::string host, std::uint16_t port, std::chrono::steady_clock::time_point deadline) const;
  // The same for code on the blocking pool: blocks the calling thread until
  // the answer, `deadline` or the lookups' cancellation.
  platform::LookupResult resolve_blocking(const std::string& host, std::uint16_t port,
                                          std::chrono::steady_clock::time_point deadline) const;
  // Ends every lookup in flight, and every later one, with base::CANCELLED:
  // the quit needs no name, and must not wait for one. The runtime's shutdown
  // does the same.
  void cancel_lookups() const { lookups_.cancel(); }

  const NetworkPolicy& network_policy() const { return parts_.network_policy; }

  // The process services: child processes, Windows tool runs, administrator
  // rights. The builder always gives them.
  platform::ProcessLauncher& process_launcher() const { return *parts_.process_launcher; }
  platform::ToolRunner& tool_runner() const { return *parts_.tool_runner; }
  platform::Elevation& elevation() const { return *parts_.elevation; }
  // The per-user system proxy values (the registry on Windows, a stand-in file
  // on Linux).
  platform::InternetSettingsStore& proxy_settings() const { return *parts_.proxy_settings; }
  // False where the builder gave no store (the services of some tests).
  bool has_proxy_settings() const { return parts_.proxy_settings != nullptr; }
  // The machine's TCP tables and its network adapters.
  platform::NetTables& net_tables() const { return *parts_.net_tables; }
  platform::NetworkAdapters& network_adapters() const { return *parts_.network_adapters; }
  const std::optional<std::vector<std::string>>& leak_check_urls() const {
    return parts_.leak_check_urls;
  }
  const ShippedFiles& shipped_files() const { return parts_.shipped_files; }
  const PortMoves& port_moves() const { return parts_.port_moves; }

 private:
  Parts parts_;
  // Fired by cancel_lookups() and by the runtime's stopping.
  base::Cancellation lookups_;
  base::Cancellation::Registration stop_link_;
};

}  // namespace base
