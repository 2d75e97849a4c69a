#pragma once

// Removal of engines left running by an earlier run (after a crash, a forced
// end or a failed stop), which keep the local ports a new engine needs. Only a
// process listening on one of the engine's ports (compared exactly) whose
// executable is Tessal's own engine, and that is provably this install's
// leftover, is ended: started with the engine document of this install's data
// folder, by the same user, and no longer the child of a running Tessal. So a
// second Tessal with another data folder, or another user's, keeps its
// engine. The engine Tessal runs now is spared, and nothing is ever ended by
// image name alone. Best effort: it never
// fails, and what it did is only logged. Runs in the calling task; the
// listener read and the kills block its thread, the final pause does not.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/app_handle.h"
#include "platform/process.h"
#include "runtime/runtime.h"

namespace core::sidecar {

struct StaleEngineQuery {
  // The engine executable that Tessal runs.
  std::filesystem::path engine_path;
  // The current ports (the port statics); the defaults 1080, 1081 and 9090
  // are searched as well.
  std::uint16_t clash_api_port = 9090;
  std::uint16_t socks_port = 1080;
  std::uint16_t http_port = 1081;
  // The engine Tessal runs now, if any.
  std::optional<std::uint32_t> own_pid;
  // The engine document of this install's data folder: a leftover names it
  // on its command line. Empty: no process can be shown to be this install's.
  std::filesystem::path config_file;
  // Tessal's own executable: an engine whose parent runs it still belongs to
  // a live Tessal.
  std::filesystem::path tessal_image;
};

// The query's ports as given, with the document of `data_dir` and this
// process's executable.
void describe_install(StaleEngineQuery& query, const std::filesystem::path& data_dir);

// Why an engine process with `facts` is not a leftover of this install
// (another user's, another data folder's, or its Tessal still runs), or
// nothing when it is.
std::optional<std::string> reason_to_spare(const platform::ProcessFacts& facts,
                                           const StaleEngineQuery& query);

// The pause after a kill, so that the ended processes let go of their ports.
inline constexpr std::chrono::milliseconds STALE_KILL_PAUSE{500};

// Nothing is done while the controller port is free. Otherwise every listener
// on a candidate port owned by another process of `engine_path` is ended, and
// when any was, the task pauses STALE_KILL_PAUSE on the handle's clock.
base::runtime::Task<void> kill_stale(base::AppHandle app, StaleEngineQuery query);

}  // namespace core::sidecar
