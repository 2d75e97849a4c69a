#include "platform/tun_mode.h"

namespace platform::tun_mode {
namespace {

constexpr std::string_view TURN_OFF = "turn TUN mode off in Settings to use the system proxy";

}  // namespace

std::string_view helper_file_name() { return "tun2proxy-bin"; }

bool needs_wintun_dll() { return false; }

std::string helper_missing_message() {
  return "TUN mode needs the tunnel helper tun2proxy-bin next to the tessal executable (or in "
         "its binaries folder), and it is not there: install it there, or " +
         std::string(TURN_OFF);
}

std::string rights_missing_message(std::string_view cause) {
  // There is no prompt on Linux: the elevation's text says what to do.
  std::string message(cause.empty() ? std::string_view("start Tessal as root for TUN mode")
                                    : cause);
  if (message[0] >= 'a' && message[0] <= 'z')
    message[0] = static_cast<char>(message[0] - 'a' + 'A');
  return message + ", or " + std::string(TURN_OFF);
}

std::string startup_rights_missing_line() {
  return "[startup] not running as root \xE2\x80\x94 TUN mode will fail at connect time; start "
         "Tessal as root for TUN mode, or " +
         std::string(TURN_OFF);
}

}  // namespace platform::tun_mode
