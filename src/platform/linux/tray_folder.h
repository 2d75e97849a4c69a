#pragma once

// The folder of the tray's icon images: AppIndicator takes icons by file name
// only, so each image is written as a PNG. Each run writes into a folder of
// its own, <parent>/<pid>; a run that was killed cannot remove its folder, so
// the next start removes those of runs that are gone.

#include <filesystem>
#include <functional>

namespace platform {

// Removes every run folder in `parent` whose process `alive` says is gone,
// and the one named `own_pid` (a leftover of an earlier process with the same
// id), then creates <parent>/<own_pid> for the owner only and returns it.
// Other entries are left alone; failures leave what could not be removed.
std::filesystem::path make_run_folder(const std::filesystem::path& parent, int own_pid,
                                      const std::function<bool(int pid)>& alive);

}  // namespace platform
