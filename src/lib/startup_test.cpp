/*
 * Tests the start of the program: the helper argument, the log file and its rotation, the TUN mode
 * read from config.json, the banner, and the order of the steps in run(). The tests of run() fill
 * a StartupSteps with lambdas that append words to a vector, then compare that vector with an
 * expected list, so order and repetition count as much as presence. In those tests exit code 5
 * comes from the fake application alone, and 0 from a start that ended without running it. Tests
 * that open a log file use a fresh TempDir and must close the log before the folder is removed.
 */
#include "lib/startup.h"

#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "base/log.h"
#include "platform/tun_mode.h"
#include "testing/temp_dir.h"

namespace lib::startup {
namespace {

// The `signalled` column tells apart two ways to reach code 2: with "8" the callback ran and
// returned 2, with "12ab" the argument was turned down and the callback never ran. An absent code
// means that the arguments do not select the helper mode, which needs the exact flag directly
// after the program's name.
TEST(HelperModeTest, ArgumentsAndExitCodes) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::optional<int> code;
    std::optional<std::uint32_t> signalled;
  };
  // Ids span the unsigned 32-bit range: 4294967295 is 2^32 - 1 and passes, while 4294967296 is one
  // more and must be turned down, not wrapped to 0. One leading plus sign is accepted; a second
  // one or a leading blank is not.
  const Row rows[] = {
      {"delivered", {"tessal", "--internal-send-ctrl-break", "1234"}, 0, 1234},
      {"plus sign", {"tessal", "--internal-send-ctrl-break", "+42"}, 0, 42},
      {"largest id", {"tessal", "--internal-send-ctrl-break", "4294967295"}, 0, 4294967295u},
      {"no console", {"tessal", "--internal-send-ctrl-break", "7"}, 1, 7},
      {"not generated", {"tessal", "--internal-send-ctrl-break", "8"}, 2, 8},
      {"missing id", {"tessal", "--internal-send-ctrl-break"}, 2, std::nullopt},
      {"letters", {"tessal", "--internal-send-ctrl-break", "12ab"}, 2, std::nullopt},
      {"negative", {"tessal", "--internal-send-ctrl-break", "-1"}, 2, std::nullopt},
      {"empty", {"tessal", "--internal-send-ctrl-break", ""}, 2, std::nullopt},
      {"too large", {"tessal", "--internal-send-ctrl-break", "4294967296"}, 2, std::nullopt},
      {"two signs", {"tessal", "--internal-send-ctrl-break", "++1"}, 2, std::nullopt},
      {"blank", {"tessal", "--internal-send-ctrl-break", " 1"}, 2, std::nullopt},
      {"second position",
       {"tessal", "--elevated", "--internal-send-ctrl-break", "1"},
       std::nullopt,
       std::nullopt},
      {"other case", {"tessal", "--Internal-Send-Ctrl-Break", "1"}, std::nullopt, std::nullopt},
      {"no arguments", {"tessal"}, std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::optional<std::uint32_t> signalled;
    // The callback's result must come out unchanged as the exit code: id 7 gives 1, id 8 gives 2,
    // other ids give 0.
    auto code = run_helper_mode(row.args, [&](std::uint32_t pid) {
      signalled = pid;
      return pid == 7 ? 1 : pid == 8 ? 2 : 0;
    });
    EXPECT_EQ(code, row.code);
    EXPECT_EQ(signalled, row.signalled);
  }
}

// Leaves the diagnostic log of a test's folder before the folder goes (an open
// file cannot be deleted on Windows).
struct LogBackToStandardOutput {
  ~LogBackToStandardOutput() { set_up_logging(std::nullopt); }
};

// Opening without append mode empties an existing file, so the file ends up with exactly `size`
// bytes. The stream closes on return, which lets the caller measure or rename the file at once.
void write_file(const std::filesystem::path& path, std::uintmax_t size, char fill = 'x') {
  std::ofstream out(path, std::ios::binary);
  out << std::string(size, fill);
}

TEST(DiagnosticLogTest, RotatesOnlyAboveTheExactLimit) {
  testing_support::TempDir dir;
  // Declared after `dir` and therefore destroyed before it: the log is closed first, then the
  // folder is removed. Keep this order in each test that has both.
  LogBackToStandardOutput restore;
  const auto log = dir.path() / "tessal-diag.log";
  const auto old = dir.path() / "tessal-diag.log.old";

  // A file of exactly the limit stays in place. The next line is appended to it, which makes it
  // larger than the limit and still leaves no .old file.
  write_file(log, LOG_ROTATE_BYTES);
  ASSERT_EQ(set_up_logging(dir.path()), LogDestination::File);
  base::log::info("tessal_lib::lib::startup", "[startup] first line");
  EXPECT_FALSE(std::filesystem::exists(old));
  EXPECT_GT(std::filesystem::file_size(log), LOG_ROTATE_BYTES);

  // A new start: the earlier run's file is closed (Windows cannot rename an
  // open one), and an earlier generation is replaced.
  set_up_logging(std::nullopt);
  // The earlier generation has only 10 bytes, so a size of LOG_ROTATE_BYTES + 1 found under this
  // name afterwards shows that the rotated log took its place.
  write_file(old, 10, 'o');
  write_file(log, LOG_ROTATE_BYTES + 1);
  ASSERT_EQ(set_up_logging(dir.path()), LogDestination::File);
  EXPECT_EQ(std::filesystem::file_size(old), LOG_ROTATE_BYTES + 1);
  base::log::info("tessal_lib::lib::startup", "[startup] fresh file");
  // The log is still open for writing here, so this read relies on the line having reached the
  // file by the time info() returned.
  std::ifstream fresh(log);
  std::string line;
  std::getline(fresh, line);
  fresh.close();
  // The message is cut to 200 characters because write_file puts no line break into its filling:
  // without a rotation the first line would hold the whole run of 'x'.
  EXPECT_NE(line.find(" info tessal_lib::lib::startup] [startup] fresh file"), std::string::npos)
      << line.substr(0, 200);
  // Anchored at the start of the line: the time comes first, in UTC, with exactly three digits of
  // milliseconds.
  EXPECT_TRUE(std::regex_search(line, std::regex(R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z )")))
      << line.substr(0, 200);
}

// A data folder named after its user (letters outside ASCII and outside the
// ANSI code page): the log lands in that very folder.
TEST(DiagnosticLogTest, LandsInAFolderNamedOutsideAscii) {
  testing_support::TempDir dir;
  LogBackToStandardOutput restore;
  // A u8 literal reaches the path as UTF-8 whatever the code page. A plain narrow literal would be
  // converted through the ANSI code page on Windows and could lose these letters.
  const std::filesystem::path folder =
      dir.path() / std::filesystem::path(u8"J\u00fcrgen-\u7528\u6237");
  // The test does not create this folder, so set_up_logging has to do it before it can open the
  // log.
  ASSERT_EQ(set_up_logging(folder), LogDestination::File);
  base::log::info("tessal_lib::lib::startup", "[startup] in the user's folder");
  set_up_logging(std::nullopt);
  std::ifstream file(folder / "tessal-diag.log");
  std::string line;
  std::getline(file, line);
  EXPECT_NE(line.find("[startup] in the user's folder"), std::string::npos) << line.substr(0, 200);
  std::error_code ignored;
  // Given an error code, the iterator's constructor yields the end iterator instead of throwing,
  // so an unreadable folder counts 0 entries and fails the expectation. A name converted wrongly
  // would show up as a second entry.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path(), ignored),
                          std::filesystem::directory_iterator()),
            1)
      << "no second, mangled folder";
}

TEST(DiagnosticLogTest, WithoutDirectoryLogsToStandardOutputAtInfo) {
  // Lowers the filter first, so the checks below show that set_up_logging itself puts the level
  // back to info.
  base::log::set_filter("debug");
  EXPECT_EQ(set_up_logging(std::nullopt), LogDestination::StandardOutput);
  EXPECT_FALSE(base::log::enabled(base::log::Level::Debug, "tessal_lib::lib::startup"));
  EXPECT_TRUE(base::log::enabled(base::log::Level::Info, "tessal_lib::lib::startup"));

  testing_support::TempDir dir;
  LogBackToStandardOutput restore;
  std::filesystem::create_directories(dir.path() / "tessal-diag.log");  // cannot be opened
  // The result tells where the lines really go, not what was asked for: a directory was given, yet
  // standard output is reported because the log could not be opened.
  EXPECT_EQ(set_up_logging(dir.path()), LogDestination::StandardOutput);
}

TEST(StartupTest, TunModeCountsAsOnUnlessTheFileSaysFalse) {
  struct Row {
    const char* name;
    std::optional<std::string> config;  // nothing: no file
    bool on;
  };
  // Only a JSON boolean false in a top-level object turns the mode off. The text "false", null, 0,
  // an object wrapped in an array and a document cut off before its closing brace all count as on.
  const Row rows[] = {
      {"first run", std::nullopt, true},
      {"false", R"({"tun_mode": false})", false},
      {"false among other keys", R"({"proxy_port":1080,"tun_mode":false,"theme":"dark"})", false},
      {"true", R"({"tun_mode": true})", true},
      {"string", R"({"tun_mode": "false"})", true},
      {"null", R"({"tun_mode": null})", true},
      {"zero", R"({"tun_mode": 0})", true},
      {"no key", R"({"proxy_port": 1080})", true},
      {"array", R"([{"tun_mode": false}])", true},
      {"damaged", R"({"tun_mode": false)", true},
      {"empty file", "", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing_support::TempDir dir;
    // Asks whether there is a text, not whether it is empty: the "empty file" row still creates a
    // file of zero bytes, the "first run" row creates none.
    if (row.config) {
      // The temporary stream is closed at the end of this statement, so the text is on disk before
      // the function reads it.
      std::ofstream(dir.path() / "config.json") << *row.config;
    }
    EXPECT_EQ(tun_mode_counts_as_on(dir.path()), row.on);
  }
  EXPECT_TRUE(tun_mode_counts_as_on(std::nullopt));
}

TEST(StartupTest, BannerNamesVersionProfileRevisionAndTarget) {
  // regex_match needs the whole banner to fit, so extra text at either end fails too. The version
  // is spelled out and has to change together with the program's.
  EXPECT_TRUE(std::regex_match(
      banner(), std::regex(R"(\[build\] tessal v0\.2\.0 \[(DEV|PROD)\] \| branch=\S+ \| )"
                           R"(commit=\S+ \((clean|dirty|unknown)\) \| built=\d{4}-\d\d-\d\dT\S+Z )"
                           R"(\| target=(windows|linux)-x86_64)")))
      << banner();
}

// Makes the release of the guard visible: the destructor writes to the caller's list at the moment
// the owner lets go. It keeps a reference, so the list must outlive the guard.
struct FakeGuard : platform::InstanceGuard {
  explicit FakeGuard(std::vector<std::string>& calls) : calls(calls) {}
  ~FakeGuard() override { calls.push_back("guard released"); }
  void on_activate(std::function<void()>) override {}
  std::vector<std::string>& calls;
};

struct Scenario {
  const char* name;
  std::vector<std::string> args;
  bool tun_off = false;
  std::string guard = "first";  // "first", "second" or "error"
  bool admin = false;
  bool uac_accepted = false;
  std::vector<std::string> calls;
  int code = 0;
};

TEST(StartupTest, GuardComesBeforeElevationAndCleanUp) {
  // Traced for the declined prompt: the guard is taken, "admin?" answers no, the guard is
  // released, "uac" fails, and the guard is taken again before the application runs. Were it kept
  // during the prompt, an elevated copy would find an instance already running. With TUN mode off
  // no prompt follows, and "admin?" appears once.
  const Scenario scenarios[] = {
      {"second instance only asks the first to show itself",
       {"tessal"},
       false,
       "second",
       true,
       false,
       {"guard", "show running instance"},
       0},
      {"second elevated instance only asks the first to show itself",
       {"tessal", "--elevated", "--replacing", "4242"},
       false,
       "second",
       true,
       false,
       {"wait for 4242 up to 30000 ms", "guard", "show running instance"},
       0},
      {"first start relaunches elevated after letting the guard go",
       {"tessal"},
       false,
       "first",
       false,
       true,
       {"guard", "admin?", "guard released", "uac"},
       0},
      {"declined prompt takes the guard again and goes on",
       {"tessal"},
       false,
       "first",
       false,
       false,
       {"guard", "admin?", "guard released", "uac", "guard", "admin?", "run", "guard released"},
       5},
      {"elevated copy never asks again",
       {"tessal", "--elevated", "--replacing", "4242"},
       false,
       "first",
       false,
       false,
       {"wait for 4242 up to 30000 ms", "guard", "admin?", "admin?", "run", "guard released"},
       5},
      {"elevated start cleans up with TUN mode off",
       {"tessal"},
       true,
       "first",
       true,
       false,
       {"guard", "admin?", "clear proxy", "remove adapters", "run", "guard released"},
       5},
      {"unelevated start with TUN mode off skips the clean-up",
       {"tessal"},
       true,
       "first",
       false,
       false,
       {"guard", "admin?", "run", "guard released"},
       5},
      {"a broken guard does not stop the start",
       {"tessal"},
       true,
       "error",
       false,
       false,
       {"guard", "admin?", "run"},
       5},
  };
  for (const Scenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    testing_support::TempDir dir;
    LogBackToStandardOutput restore;
    if (scenario.tun_off) std::ofstream(dir.path() / "config.json") << R"({"tun_mode":false})";
    std::vector<std::string> calls;
    StartupSteps steps{
        .resolve_app_data_dir = [&] { return std::optional(dir.path()); },
        .wait_for_process_end = [&](std::uint32_t pid,
                                    std::chrono::milliseconds bound) -> Result<bool> {
          calls.push_back("wait for " + std::to_string(pid) + " up to " +
                          std::to_string(bound.count()) + " ms");
          return true;
        },
        .ensure_single_instance = [&]() -> Result<platform::InstanceCheck> {
          // Recorded before the outcome is chosen, so a failed or refused check shows in the list
          // as well.
          calls.push_back("guard");
          if (scenario.guard == "error") return Error{"Failed to create mutex"};
          if (scenario.guard == "second") return platform::InstanceCheck{};
          return platform::InstanceCheck{.guard = std::make_unique<FakeGuard>(calls),
                                         .refused = false};
        },
        .pause = [&](std::chrono::milliseconds) { calls.push_back("pause"); },
        .is_running_as_admin =
            [&] {
              calls.push_back("admin?");
              return scenario.admin;
            },
        .request_uac_elevation =
            [&] {
              calls.push_back("uac");
              return scenario.uac_accepted;
            },
        .force_clear_loopback_proxy = [&]() -> Result<bool> {
          // A failing proxy clean-up must not hold up the rest: the expected list still has
          // "remove adapters" and "run" after it.
          calls.push_back("clear proxy");
          return Error{"registry unavailable"};
        },
        .remove_wintun_adapter = [&] { calls.push_back("remove adapters"); },
        .show_running_instance = [&]() -> Result<void> {
          // Even when the first instance cannot be asked, this start ends with 0 and leaves only a
          // warning.
          calls.push_back("show running instance");
          return Error{"nobody listens"};
        },
        .run_application =
            [&](platform::InstanceGuard* guard) {
              calls.push_back("run");
              // The application gets the guard it may be asked through.
              EXPECT_EQ(guard != nullptr, scenario.guard == "first");
              // Differs from 0, which shows that run() hands on the application's own exit code.
              return 5;
            },
    };
    base::log::CaptureSink capture;
    EXPECT_EQ(run(scenario.args, steps), scenario.code);
    // Compared after run() has returned, so "guard released" after "run" shows that the guard was
    // held while the application ran and was gone by the end.
    EXPECT_EQ(calls, scenario.calls);
    if (scenario.guard == "second") {
      EXPECT_TRUE(capture.contains(base::log::Level::Warn,
                                   "[startup] another instance runs but could not be asked to "
                                   "show its window: nobody listens"));
    }
    if (scenario.guard == "error") {
      EXPECT_TRUE(capture.contains(
          base::log::Level::Warn,
          "Single-instance check failed (Failed to create mutex), continuing anyway"));
    }
    // Of the rows above, only the elevated start with TUN mode off gets here. A new row with
    // administrator rights and TUN mode on would meet this condition too.
    if (scenario.admin && scenario.guard == "first") {
      EXPECT_TRUE(capture.contains(base::log::Level::Warn,
                                   "[startup] force_clear_loopback_proxy failed: registry "
                                   "unavailable"));
    }
    // The size has to be tested before the index, as some lists have only two or three entries.
    // Two rows have "uac" at index 3, and the first condition leaves the declined one.
    if (!scenario.uac_accepted && scenario.calls.size() > 3 && scenario.calls[3] == "uac") {
      EXPECT_TRUE(capture.contains(base::log::Level::Warn,
                                   platform::tun_mode::startup_rights_missing_line()));
    }
  }
}

// The instance that relaunched itself elevated (TUN mode turned on while it
// ran) holds the guard until it has ended, which can take longer than any
// fixed pause: the copy waits for that end, for up to the bound.
// A check of the guard that fails while that instance may still hold it
// ends the copy as well: only an instance known to have ended leaves it to
// go on without the guard.
TEST(StartupTest, ElevatedCopyTakesTheGuardOnceTheInstanceItReplacesHasEnded) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    // The last two rows never reach the wait; true there only means that no warning about the
    // bound is expected.
    bool ends_within_bound;
    bool check_fails;
    std::vector<std::string> calls;
    int code;
  };
  const Row rows[] = {
      {"a slow end is waited for",
       {"tessal", "--elevated", "--replacing", "4242"},
       true,
       false,
       {"wait for 4242 up to 30000 ms", "guard", "admin?", "run", "guard released"},
       5},
      {"an instance that outlives the bound is asked to show itself",
       {"tessal", "--elevated", "--replacing", "4242"},
       false,
       false,
       {"wait for 4242 up to 30000 ms", "guard", "show running instance"},
       0},
      {"a failing check beside an instance that outlives the bound ends the copy",
       {"tessal", "--elevated", "--replacing", "4242"},
       false,
       true,
       {"wait for 4242 up to 30000 ms", "guard", "show running instance"},
       0},
      {"a failing check once the instance has ended lets the copy go on",
       {"tessal", "--elevated", "--replacing", "4242"},
       true,
       true,
       {"wait for 4242 up to 30000 ms", "guard", "admin?", "run"},
       5},
      {"a copy without the id waits for nothing",
       {"tessal", "--elevated"},
       true,
       false,
       {"guard", "show running instance"},
       0},
      {"an id that is not one waits for nothing",
       {"tessal", "--elevated", "--replacing", "-1"},
       true,
       false,
       {"guard", "show running instance"},
       0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing_support::TempDir dir;
    LogBackToStandardOutput restore;
    // TUN mode off: the elevated copy's clean-up alone.
    std::ofstream(dir.path() / "config.json") << R"({"tun_mode":false})";
    std::vector<std::string> calls;
    // Links two of the fakes: the wait clears it when the process ends in time, and the guard
    // check reads it. Without a wait it stays true, so such a copy finds the guard held and ends
    // with 0.
    bool replaced_instance_runs = true;
    StartupSteps steps{
        .resolve_app_data_dir = [&] { return std::optional(dir.path()); },
        .wait_for_process_end = [&](std::uint32_t pid,
                                    std::chrono::milliseconds bound) -> Result<bool> {
          calls.push_back("wait for " + std::to_string(pid) + " up to " +
                          std::to_string(bound.count()) + " ms");
          if (row.ends_within_bound) replaced_instance_runs = false;
          return row.ends_within_bound;
        },
        .ensure_single_instance = [&]() -> Result<platform::InstanceCheck> {
          calls.push_back("guard");
          // Tested before the running flag, so the check fails alike whether or not the old
          // instance has ended. Only the result of the wait lets run() tell the two cases apart.
          if (row.check_fails) return Error{"Failed to create mutex: Access is denied."};
          if (replaced_instance_runs) return platform::InstanceCheck{};
          return platform::InstanceCheck{.guard = std::make_unique<FakeGuard>(calls),
                                         .refused = false};
        },
        .pause = [&](std::chrono::milliseconds) { calls.push_back("pause"); },
        .is_running_as_admin =
            [&] {
              calls.push_back("admin?");
              return true;
            },
        .request_uac_elevation = [] { return false; },
        .force_clear_loopback_proxy = []() -> Result<bool> { return false; },
        .remove_wintun_adapter = [] {},
        .show_running_instance = [&]() -> Result<void> {
          calls.push_back("show running instance");
          return {};
        },
        .run_application =
            [&](platform::InstanceGuard*) {
              calls.push_back("run");
              return 5;
            },
    };
    base::log::CaptureSink capture;
    EXPECT_EQ(run(row.args, steps), row.code);
    EXPECT_EQ(calls, row.calls);
    // Compared with the flag, so the test also fails if the warning appears although the instance
    // ended in time.
    EXPECT_EQ(capture.contains(base::log::Level::Warn,
                               "[startup] the instance this elevated copy replaces (pid 4242) "
                               "still runs after 30 s"),
              !row.ends_within_bound);
    // One and the same error must lead to opposite warnings: the copy ends when the wait ran out,
    // and goes on without a guard when the wait saw the instance end.
    if (row.check_fails) {
      EXPECT_EQ(capture.contains(base::log::Level::Warn,
                                 "[startup] the single-instance guard cannot be checked (Failed "
                                 "to create mutex: Access is denied.) while the instance this "
                                 "elevated copy replaces may still hold it; that instance is "
                                 "asked to show its window and this copy ends"),
                !row.ends_within_bound);
      EXPECT_EQ(capture.contains(base::log::Level::Warn, "continuing anyway"),
                row.ends_within_bound);
    }
  }
}

// TUN mode turned on by a standard user, and another administrator's
// credentials typed into the prompt: the elevated copy runs as that
// administrator. It may not open the old instance's process to wait for it,
// and the old instance's mutex refuses it (access denied) until that instance
// has quit. The copy tries the guard until it is free, within the bound, and
// says why it could not wait. A check that fails says nothing of the old
// instance, which may hold the guard all the same: it is tried again, and one
// still failing at the bound ends the copy as a guard still held does,
// instead of running a second instance beside the old one.
TEST(StartupTest, ACopyThatMayNotWaitForTheInstanceTriesTheGuardUntilItIsFree) {
  // Dividing one duration by another gives a plain number, here the pauses that fit into the
  // bound. The first try comes before any pause, so there are EVERY_TRY + 1 tries in all.
  constexpr long long EVERY_TRY = REPLACED_INSTANCE_BOUND / GUARD_RETRY_PAUSE;
  const std::string failure = "Failed to create mutex: Insufficient system resources exist";
  // The three ways to come back without a guard: Refused sets `refused`, Held leaves it false,
  // Failing returns an error. The final warning words each differently.
  enum class Busy { Refused, Held, Failing };
  struct Row {
    const char* name;
    long long refusals;      // tries without the guard before the old instance's mutex is gone
    std::vector<Busy> busy;  // what those tries find, in turn
    int code;
    std::string gave_up;  // the warning after the last try; empty: none
  };
  const Row rows[] = {
      {"free at the third try", 2, {Busy::Refused}, 5, ""},
      {"free at the last try", EVERY_TRY, {Busy::Refused}, 5, ""},
      {"free after checks that failed", 3, {Busy::Failing, Busy::Refused}, 5, ""},
      {"free at the last try after failing checks", EVERY_TRY, {Busy::Failing}, 5, ""},
      {"still refused after the bound",
       EVERY_TRY + 1,
       {Busy::Refused},
       0,
       "[startup] the single-instance guard is still refused to this copy (access denied) after "
       "30 s; the instance that holds it is asked to show its window and this copy ends"},
      {"still held after the bound",
       EVERY_TRY + 1,
       {Busy::Held},
       0,
       "[startup] the single-instance guard is still held by another instance after 30 s; the "
       "instance that holds it is asked to show its window and this copy ends"},
      {"still failing after the bound",
       EVERY_TRY + 1,
       {Busy::Failing, Busy::Held},
       0,
       "[startup] the single-instance guard is still failing (" + failure +
           ") after 30 s; the instance that holds it is asked to show its window and this copy "
           "ends"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing_support::TempDir dir;
    LogBackToStandardOutput restore;
    std::ofstream(dir.path() / "config.json") << R"({"tun_mode":false})";
    std::vector<std::string> calls;
    long long tries = 0;
    long long pauses = 0;
    StartupSteps steps{
        .resolve_app_data_dir = [&] { return std::optional(dir.path()); },
        .wait_for_process_end = [&](std::uint32_t, std::chrono::milliseconds) -> Result<bool> {
          // The error returned next is not the same as false: the wait never took place, so run()
          // knows nothing of the old instance and has to try the guard repeatedly.
          calls.push_back("wait");
          return Error{"Access is denied."};
        },
        .ensure_single_instance = [&]() -> Result<platform::InstanceCheck> {
          if (++tries <= row.refusals) {
            // The states repeat in turn: {Failing, Refused} with three refusals gives Failing,
            // Refused, Failing, and the fourth try gets the guard. The last possible try has index
            // EVERY_TRY, so in the {Failing, Held} row it finds Failing when that number is even.
            const Busy busy = row.busy[static_cast<std::size_t>(tries - 1) % row.busy.size()];
            if (busy == Busy::Failing) return Error{failure};
            return platform::InstanceCheck{.guard = nullptr, .refused = busy == Busy::Refused};
          }
          // Only the successful try is recorded, which keeps the expected list the same however
          // many tries came before.
          calls.push_back("guard");
          return platform::InstanceCheck{.guard = std::make_unique<FakeGuard>(calls),
                                         .refused = false};
        },
        .pause =
            [&](std::chrono::milliseconds pause) {
              // Nothing sleeps here, so run() has to reach its bound by counting pauses; measured
              // by the clock, the number checked below would not come out.
              EXPECT_EQ(pause, GUARD_RETRY_PAUSE);
              ++pauses;
            },
        .is_running_as_admin = [] { return true; },
        .request_uac_elevation = [] { return false; },
        .force_clear_loopback_proxy = []() -> Result<bool> { return false; },
        .remove_wintun_adapter = [] {},
        .show_running_instance = [&]() -> Result<void> {
          calls.push_back("show running instance");
          return {};
        },
        .run_application =
            [&](platform::InstanceGuard* guard) {
              EXPECT_NE(guard, nullptr);
              calls.push_back("run");
              return 5;
            },
    };
    base::log::CaptureSink capture;
    EXPECT_EQ(run({"tessal", "--elevated", "--replacing", "4242"}, steps), row.code);
    // Unlike in the tests above, the question for administrator rights is not recorded, so
    // "admin?" is missing from both lists.
    const std::vector<std::string> expected =
        row.code == 5 ? std::vector<std::string>{"wait", "guard", "run", "guard released"}
                      : std::vector<std::string>{"wait", "show running instance"};
    EXPECT_EQ(calls, expected);
    // A pause follows each unsuccessful try but the last possible one: 2 refusals give 2 pauses,
    // while EVERY_TRY + 1 refusals give only EVERY_TRY, as the copy then gives up.
    EXPECT_EQ(pauses, std::min(row.refusals, EVERY_TRY));
    EXPECT_TRUE(capture.contains(base::log::Level::Warn,
                                 "[startup] the instance this elevated copy replaces (pid 4242) "
                                 "cannot be waited for (Access is denied.); the single-instance "
                                 "guard is tried until it is free, for up to 30 s"));
    // This warning and the next belong to other outcomes, a wait that ran out and a start without
    // the guard. Neither may appear when the wait itself failed.
    EXPECT_FALSE(capture.contains(base::log::Level::Warn, "still runs after 30 s"));
    EXPECT_FALSE(capture.contains(base::log::Level::Warn, "continuing anyway"));
    if (!row.gave_up.empty()) {
      EXPECT_TRUE(capture.contains(base::log::Level::Warn, row.gave_up));
    }
  }
}

}  // namespace
}  // namespace lib::startup
