/*
 * Tells whether the process runs with effective user ID 0 and hands back the origin given at
 * construction. It cannot raise rights itself: a relaunch request returns an error telling the
 * user to start as root.
 */
#include "platform/elevation.h"

#include <unistd.h>

namespace platform {
namespace {

class LinuxElevation final : public Elevation {
 public:
  explicit LinuxElevation(ElevatedCopy origin) : origin_(origin) {}

  bool is_elevated() override { return ::geteuid() == 0; }

  Result<void> relaunch_elevated(const std::filesystem::path&) override {
    return Error{
        "asking for administrator rights is not supported on this system: start Tessal as root "
        "for TUN mode"};
  }

  ElevatedCopy origin() const override { return origin_; }

 private:
  const ElevatedCopy origin_;
};

}  // namespace

std::unique_ptr<Elevation> make_elevation(ElevatedCopy origin) {
  return std::make_unique<LinuxElevation>(origin);
}

}  // namespace platform
