#pragma once

// SHA-256 (FIPS 180-4): libcrypto on Linux, BCrypt on Windows.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "base/result.h"

namespace platform {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<const std::byte> data);

// The digest of a whole file, read in pieces.
Result<Sha256Digest> sha256_file(const std::filesystem::path& path);

// Lower-case hexadecimal text of a digest.
inline std::string to_hex(const Sha256Digest& digest) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text;
  text.reserve(64);
  for (std::uint8_t byte : digest) {
    text.push_back(DIGITS[byte >> 4]);
    text.push_back(DIGITS[byte & 15]);
  }
  return text;
}

}  // namespace platform
