#pragma once

// The SHA-256 digests fixed into the program when it was built, 64 lower-case
// hexadecimal digits each: the shipped sing-box executable's, or in a tree
// that builds the tests, the sing-box stand-in's. Start-up hands them to the
// services (base::ShippedFiles). Defined by the build (cmake/BakeDigest.cmake)
// in the library tessal_baked_digests, which the program and the test library
// link.

#include <string_view>

namespace core::baked_digests {

extern const std::string_view SINGBOX_SHA256;

}  // namespace core::baked_digests
