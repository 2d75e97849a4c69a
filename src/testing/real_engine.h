#pragma once

// The real sing-box and tunnel helper of a tree configured with
// TESSAL_REAL_SINGBOX (and TESSAL_REAL_TUN2PROXY): their paths, their digests
// as the build computed them, and the engine's `check` run. For the tests
// labelled real_engine only.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "runtime/services.h"

namespace testing_support {

// 64 lower-case hexadecimal digits; the tunnel helper's is empty when the tree
// has none.
extern const std::string_view REAL_SINGBOX_SHA256;
extern const std::string_view REAL_TUN2PROXY_SHA256;

std::filesystem::path real_singbox();
// Empty when the tree has no real tunnel helper.
std::filesystem::path real_tun2proxy();

// Test services' shipped files for the real engine: its folder as the
// executable's directory and its digest, as the program is given the shipped
// one's.
base::ShippedFiles real_engine_shipped_files();

struct CheckOutcome {
  int exit_code = -1;
  // Standard output and error together, without colours.
  std::string output;
};

// Why the real engine cannot be run apart from every network here, or empty
// when it can (Linux: in a network namespace of its own, holding only a
// loopback device; the engine then reaches nothing whatever its document
// names; or the whole test runs in such a namespace, which the caller tells
// with TESSAL_REAL_ENGINE_ISOLATED=1 in the environment). A test that hands the
// engine a document naming outside addresses skips with this reason.
std::string isolation_unavailable();

// Why the engine's `run` cannot be tried here, or empty (the isolation's
// reason, or a system that does not run it).
std::string start_unavailable();

// Runs `sing-box check -c <file>` on `document` (written into `dir` under
// `name`), isolated as above. Errors: the engine could not be started or
// did not end within a minute.
Result<CheckOutcome> real_check(const base::json::Value& document, const std::filesystem::path& dir,
                                const std::string& name);

struct StartOutcome {
  bool started = false;
  // Standard error up to the start or the exit, without colours.
  std::string output;
};

// Runs `sing-box run` on `document` with its log level set to "info",
// isolated as above with the namespace's loopback device up, until its
// "sing-box started" line (then stops it) or its exit. Errors: the engine
// could not be started, or gave neither within half a minute.
Result<StartOutcome> real_start(base::json::Value document, const std::filesystem::path& dir,
                                const std::string& name);

}  // namespace testing_support
