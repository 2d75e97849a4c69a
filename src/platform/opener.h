#pragma once

// Opens an address with the user's default application (the browser for web
// addresses). Which addresses may be opened is the caller's policy; this only
// opens. platform/<os>/opener.cpp; tests use a recording fake.

#include <memory>
#include <string>

#include "base/result.h"

namespace platform {

class Opener {
 public:
  virtual ~Opener() = default;
  // Starts the default application for `url` and returns without waiting for it.
  virtual Result<void> open_url(const std::string& url) = 0;
};

std::unique_ptr<Opener> make_opener();

}  // namespace platform
