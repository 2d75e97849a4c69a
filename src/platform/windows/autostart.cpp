#include "platform/autostart.h"

namespace platform {
namespace {

// TODO: the per-user Run key.
class UnavailableAutostart : public Autostart {
 public:
  Result<void> enable() override { return Error{"launch at login is not available yet"}; }
  Result<void> disable() override { return Error{"launch at login is not available yet"}; }
  Result<bool> is_enabled() override { return false; }
};

}  // namespace

std::unique_ptr<Autostart> make_autostart(std::string, std::filesystem::path) {
  return std::make_unique<UnavailableAutostart>();
}

}  // namespace platform
