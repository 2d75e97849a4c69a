/*
 * Assembles an application handle for tests over loopback networking and fakes. The constructor
 * applies the test's overrides to the platform, builds the services from it, then gives the handle
 * two callbacks: one answers where the data directory is, the other records emitted events. Both
 * callbacks and the test's own calls meet in one mutex-guarded Shared block, so a failure message
 * set by the test shows at the next callback.
 */
#include "testing/test_app.h"

#include "platform/http_client.h"
#include "testing/reserved_ports.h"
#include "testing/standin.h"

namespace testing_support {
namespace {

// Has to run before the services are built, since they copy the launcher and the shipped files out
// of the platform; an override applied later would not reach them. A null launcher leaves the
// platform's default in place.
const TestPlatform& configured(TestPlatform& platform, TestApp::Options& options) {
  if (options.launcher) platform.launcher = std::move(options.launcher);
  platform.shipped_files =
      options.shipped_files ? std::move(*options.shipped_files) : standin_shipped_files();
  return platform;
}

}  // namespace

std::shared_ptr<const base::Services> make_loopback_services(
    base::runtime::Runtime& runtime, const LoopbackNetwork& network, const TestPlatform& platform,
    std::shared_ptr<platform::Resolver> resolver,
    std::optional<std::vector<std::string>> ip_echo_urls) {
  return std::make_shared<const base::Services>(base::Services::Parts{
      .runtime = &runtime,
      .http_client_factory = [] { return platform::make_http_client(); },
      .resolver = resolver ? std::move(resolver) : network.resolver(),
      .network_policy = network.policy(),
      .process_launcher = platform.launcher,
      .tool_runner = platform.tools,
      // Aliases the scratch store: the services keep the scratch location alive.
      .proxy_settings = std::shared_ptr<platform::InternetSettingsStore>(
          platform.proxy_settings, &platform.proxy_settings->store()),
      .elevation = platform.elevation,
      .net_tables = platform.net_tables,
      .network_adapters = platform.adapters,
      .leak_check_urls = std::move(ip_echo_urls),
      .shipped_files = platform.shipped_files,
      // A test's engine that finds its reserved port busy stays on ports of
      // its process.
      .port_moves = reserved_port_moves});
}

// Different arguments move different members out of options, so the unspecified order in which the
// arguments are evaluated does no harm.
TestApp::TestApp(Options options)
    : runtime_(std::make_unique<base::runtime::Runtime>(
          base::runtime::Runtime::Options{.worker_threads = options.worker_threads,
                                          .blocking_threads = options.blocking_threads,
                                          .clock = std::move(options.clock)})),
      shared_(std::make_shared<Shared>()),
      services_(make_loopback_services(*runtime_, network_, configured(platform_, options),
                                       std::move(options.resolver),
                                       std::move(options.ip_echo_urls))),
      handle_(
          [shared = shared_, dir = dir_.path() / "data"]() -> Result<std::filesystem::path> {
            std::lock_guard lock(shared->mutex);
            if (!shared->data_dir_failure.empty()) return Error{shared->data_dir_failure};
            return dir;
          },
          [shared = shared_](std::string_view name,
                             const base::json::Value& payload) -> Result<void> {
            std::lock_guard lock(shared->mutex);
            // A refused emit returns before the push, so events() lists only the emits that
            // succeeded.
            if (!shared->emit_failure.empty()) return Error{shared->emit_failure};
            shared->events.push_back({std::string(name), payload});
            return {};
          },
          services_) {}

TestApp::~TestApp() { runtime_->shutdown(); }

// Hands out a copy made under the lock, so a test can walk it while later emits append to the
// original.
std::vector<EmittedEvent> TestApp::events() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->events;
}

void TestApp::fail_emits(std::string message) {
  std::lock_guard lock(shared_->mutex);
  shared_->emit_failure = std::move(message);
}

void TestApp::fail_data_dir(std::string message) {
  std::lock_guard lock(shared_->mutex);
  shared_->data_dir_failure = std::move(message);
}

}  // namespace testing_support
