#pragma once

// An application handle over a fresh temporary data directory, recording the
// events it is asked to emit, with test services: its own runtime, the real
// HTTP client, and the loopback network (testing/loopback_network.h) for name
// lookups and connections unless a test brings a resolver of its own, and a
// tunnel helper runner of its own (core::tun2proxy_runner::Runner). For tests
// only.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/app_handle.h"
#include "platform/process.h"
#include "runtime/runtime.h"
#include "runtime/services.h"
#include "testing/fake_net.h"
#include "testing/fake_process.h"
#include "testing/loopback_network.h"
#include "testing/scratch_internet_settings.h"
#include "testing/temp_dir.h"

namespace testing_support {

struct EmittedEvent {
  std::string name;
  base::json::Value payload;
};

// The platform services of tests: the real process launcher (tests run the
// stand-ins as real children), and fakes or scratch stores for everything that
// would touch the machine: Windows tool runs are recorded, never run; the
// system proxy values live at a scratch location; administrator rights, TCP
// tables and adapters are what the test sets.
struct TestPlatform {
  std::shared_ptr<platform::ProcessLauncher> launcher = platform::make_process_launcher();
  std::shared_ptr<FakeToolRunner> tools = std::make_shared<FakeToolRunner>();
  std::shared_ptr<FakeElevation> elevation = std::make_shared<FakeElevation>();
  std::shared_ptr<ScratchInternetSettings> proxy_settings =
      std::make_shared<ScratchInternetSettings>();
  std::shared_ptr<FakeNetTables> net_tables = std::make_shared<FakeNetTables>();
  std::shared_ptr<FakeNetworkAdapters> adapters = std::make_shared<FakeNetworkAdapters>();
  // Where the engine is looked for and the digest it must have: the sing-box
  // stand-in's unless a test sets otherwise.
  base::ShippedFiles shipped_files;
};

// Test services over `runtime` and `platform`: the real HTTP client,
// `network` for name lookups and connections unless `resolver` is given, and
// an engine's busy local ports moved onto ports this process has reserved
// (reserved_port_moves).
std::shared_ptr<const base::Services> make_loopback_services(
    base::runtime::Runtime& runtime, const LoopbackNetwork& network, const TestPlatform& platform,
    std::shared_ptr<platform::Resolver> resolver = nullptr,
    std::optional<std::vector<std::string>> ip_echo_urls = std::vector<std::string>{});

class TestApp {
 public:
  struct Options {
    // Null: the steady clock.
    std::shared_ptr<base::runtime::Clock> clock;
    // Null: the loopback network's resolver.
    std::shared_ptr<platform::Resolver> resolver;
    // The leak check's IP-echo services; none by default, so a test never
    // asks the outside world. Nothing: the setting leak_check_urls decides.
    std::optional<std::vector<std::string>> ip_echo_urls = std::vector<std::string>{};
    // Null: the real process launcher.
    std::shared_ptr<platform::ProcessLauncher> launcher;
    std::size_t worker_threads = 2;
    std::size_t blocking_threads = 4;
    // Null: the sing-box stand-in's folder and digest (standin_shipped_files).
    std::optional<base::ShippedFiles> shipped_files;
  };

  // The data directory is <temp>/data and is not created until a store asks.
  TestApp() : TestApp(Options{}) {}
  explicit TestApp(Options options);
  // Shuts the runtime down before anything it runs can lose its services.
  ~TestApp();

  const base::AppHandle& handle() const { return handle_; }
  std::filesystem::path data_dir() const { return dir_.path() / "data"; }
  std::vector<EmittedEvent> events() const;
  LoopbackNetwork& network() { return network_; }
  // The fakes behind the services, for a test to set up and read back.
  TestPlatform& platform() { return platform_; }
  base::runtime::Runtime& runtime() { return *runtime_; }
  const base::Services& services() const { return *services_; }

  // Runs `task` on the runtime and waits for it.
  template <class T>
  T run(base::runtime::Task<T> task) {
    return runtime_->block_on(std::move(task));
  }

  // Makes every later emit fail with `message` (empty: succeed again).
  void fail_emits(std::string message);
  // Makes the data-directory resolver fail with `message` (empty: succeed again).
  void fail_data_dir(std::string message);

 private:
  struct Shared {
    std::mutex mutex;
    std::vector<EmittedEvent> events;
    std::string emit_failure;
    std::string data_dir_failure;
  };

  // Declared first, so it dies last: the loopback network's resolver thread
  // still posts its last answers into it as it goes.
  std::unique_ptr<base::runtime::Runtime> runtime_;
  TempDir dir_;
  std::shared_ptr<Shared> shared_;
  LoopbackNetwork network_;
  TestPlatform platform_;
  std::shared_ptr<const base::Services> services_;
  base::AppHandle handle_;
};

}  // namespace testing_support
