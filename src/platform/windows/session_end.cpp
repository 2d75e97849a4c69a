#include "platform/session_end.h"

namespace platform {
namespace {

// The main window hears of the session's end itself (WM_ENDSESSION).
class WindowMessageWatch final : public SessionEndWatch {};

}  // namespace

Result<std::unique_ptr<SessionEndWatch>> watch_session_end(std::function<void(std::string_view)>) {
  return std::unique_ptr<SessionEndWatch>(std::make_unique<WindowMessageWatch>());
}

}  // namespace platform
