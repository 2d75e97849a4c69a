/*
 * Fills the caller's buffer with random bytes from the system's preferred generator; an empty
 * buffer succeeds without a call.
 */
#include "platform/random.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>

#include <bcrypt.h>

namespace platform {

Result<void> random_bytes(std::span<std::byte> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // BCryptGenRandom takes a 32-bit length, so a 5 GiB buffer is filled in five calls of 1 GiB.
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(out.size() - done, 1u << 30));
    const NTSTATUS status = BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data() + done),
                                            chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(status)) {
      char text[64];
      std::snprintf(text, sizeof text, "BCryptGenRandom failed (status 0x%08lx)",
                    static_cast<unsigned long>(status));
      return Error{text};
    }
    done += chunk;
  }
  return {};
}

}  // namespace platform
