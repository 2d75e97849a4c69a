#include "platform/web_view.h"

namespace platform {

// Builds without the desktop host (TESSAL_BUILD_HOST=OFF) have no window.
Result<std::unique_ptr<Desktop>> make_desktop() {
  return Error{"this build has no desktop window (built with TESSAL_BUILD_HOST=OFF)"};
}

}  // namespace platform
