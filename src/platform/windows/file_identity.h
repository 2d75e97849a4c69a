#pragma once

// A file's identity from an open handle, for the files of this folder.

#include <windows.h>

#include <filesystem>

#include "base/result.h"
#include "platform/file.h"

namespace platform {

// The identity of the file `file` is open on (it needs FILE_READ_ATTRIBUTES);
// `path` names it in the error.
Result<FileIdentity> identity_of(HANDLE file, const std::filesystem::path& path);

}  // namespace platform
