#include "platform/tun_mode.h"

namespace platform::tun_mode {

std::string_view helper_file_name() { return "tun2proxy-bin.exe"; }

bool needs_wintun_dll() { return true; }

std::string helper_missing_message() {
  return "tun2proxy-bin.exe not found \xE2\x80\x94 bundle missing or dev build path wrong";
}

std::string rights_missing_message(std::string_view) {
  return "UAC elevation was cancelled. TUN mode requires administrator privileges.";
}

std::string startup_rights_missing_line() {
  return "[startup] UAC elevation declined \xE2\x80\x94 TUN mode will fail at connect time";
}

}  // namespace platform::tun_mode
