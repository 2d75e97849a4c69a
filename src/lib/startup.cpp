#include "lib/startup.h"

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "base/log.h"
#include "config/storage.h"
#include "platform/http_client.h"
#include "platform/paths.h"
#include "platform/resolver.h"

namespace lib::startup {
namespace {

constexpr std::string_view LOG_TARGET = "tessal_lib::startup";

// Logs to the diagnostic file in the data directory and to standard error;
// standard error alone when the file cannot be opened.
void set_up_logging(const std::filesystem::path& data_dir) {
  std::vector<spdlog::sink_ptr> sinks{std::make_shared<spdlog::sinks::stderr_color_sink_mt>()};
  try {
    sinks.push_back(std::make_shared<spdlog::sinks::basic_file_sink_mt>(
        (data_dir / "tessal-diag.log").string(), /*truncate=*/false));
  } catch (const spdlog::spdlog_ex&) {
    // Standard error only.
  }
  auto logger = std::make_shared<spdlog::logger>("tessal", sinks.begin(), sinks.end());
  logger->set_level(spdlog::level::trace);  // base::log filters first.
  logger->set_pattern("[%Y-%m-%dT%H:%M:%S.%eZ %l %v", spdlog::pattern_time_type::utc);
  logger->flush_on(spdlog::level::info);
  spdlog::set_default_logger(logger);
}

}  // namespace

Result<std::shared_ptr<const base::Services>> make_services(base::runtime::Runtime& runtime) {
  Result<std::shared_ptr<platform::Resolver>> resolver = platform::make_system_resolver();
  if (!resolver) return Error{"starting the name resolver: " + resolver.error().message};
  return std::make_shared<const base::Services>(
      base::Services::Parts{.runtime = &runtime,
                            .http_client_factory = [] { return platform::make_http_client(); },
                            .resolver = std::move(*resolver)});
}

base::AppHandle make_app_handle(std::shared_ptr<const base::Services> services) {
  return base::AppHandle(
      [] { return platform::app_data_dir(APP_IDENTIFIER); },
      [](std::string_view, const base::json::Value&) -> Result<void> { return {}; },
      std::move(services));
}

int run(int /*argc*/, char** /*argv*/) {
  const std::vector<std::string> unreadable_filter = base::log::init_filter_from_env();
  base::runtime::Runtime runtime;
  Result<std::shared_ptr<const base::Services>> services = make_services(runtime);
  if (!services) {
    base::log::error(LOG_TARGET, "[startup] {}", services.error().message);
    return 1;
  }
  const base::AppHandle app = make_app_handle(std::move(*services));
  auto data_dir = config::storage::ensure_data_dir(app);
  if (data_dir) set_up_logging(*data_dir);
  base::log::info(LOG_TARGET, "[startup] Tessal {} starting", APP_VERSION);
  if (!unreadable_filter.empty()) {
    std::string items;
    for (const std::string& item : unreadable_filter) {
      items += (items.empty() ? "\"" : ", \"") + item + "\"";
    }
    base::log::warn(LOG_TARGET,
                    "[startup] {} holds items that are neither a level nor target=level, left "
                    "out: {}",
                    base::log::FILTER_ENV_VAR, items);
  }
  if (!data_dir) {
    base::log::error(LOG_TARGET, "[startup] {}", data_dir.error().message);
    return 1;
  }
  base::log::info(LOG_TARGET, "[startup] data directory {}", config::storage::quoted(*data_dir));
  base::log::info(LOG_TARGET, "[startup] no window yet; exiting");
  spdlog::default_logger()->flush();
  return 0;
}

}  // namespace lib::startup
