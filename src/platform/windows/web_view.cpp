#include "platform/web_view.h"

namespace platform {

// TODO: the WebView2 window and the notification-area tray.
Result<std::unique_ptr<Desktop>> make_desktop() {
  return Error{"this build has no desktop window for Windows yet"};
}

}  // namespace platform
