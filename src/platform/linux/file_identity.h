#pragma once

// A file's identity from its status, for the files of this folder.

#include <sys/stat.h>

#include "platform/file.h"

namespace platform {

FileIdentity identity_of(const struct stat& status);

}  // namespace platform
