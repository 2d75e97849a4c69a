// Pre-resolution of server host names against a scripted resolver.

#include "core/preresolve.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"

namespace core::preresolve {
namespace {

using server::Server;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Answers by host: a list of addresses, an error, an exception, or no answer
// until release() is called. Counts calls, concurrent calls and threads.
class ScriptedResolver final : public Resolver {
 public:
  // When several are set, `hang` comes first, then `raise`, then `error`; the addresses are
  // returned only if neither of the last two applies.
  struct Script {
    std::vector<std::string> addresses;
    std::string error;
    bool hang = false;
    bool raise = false;
  };

  // Takes no lock, and resolve() reads the map without one, so call it only while no lookup is
  // running.
  void script(const std::string& host, Script script) { scripts_[host] = std::move(script); }
  void answer_everything_with(std::string address) { fallback_ = std::move(address); }
  void delay_each_call(std::chrono::microseconds delay) { delay_ = delay; }

  Result<std::vector<std::string>> resolve(const std::string& host, std::uint16_t port,
                                           std::chrono::steady_clock::time_point) override {
    // The count includes this call, so a lone lookup sees 1.
    const int now_in_flight = ++in_flight_;
    {
      std::lock_guard lock(mutex_);
      // Recorded before any delay or hang, so calls() also lists lookups that have not answered
      // yet.
      calls_.push_back(host + ":" + std::to_string(port));
      threads_.insert(std::this_thread::get_id());
      max_in_flight_ = std::max(max_in_flight_, now_in_flight);
    }
    // Sleeps without the lock; otherwise calls would queue up here and never overlap.
    if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
    Script script;
    // A host without a script, the empty one included, gets the fallback address.
    if (auto found = scripts_.find(host); found != scripts_.end()) {
      script = found->second;
    } else {
      script.addresses = {fallback_};
    }
    if (script.hang) {
      std::unique_lock lock(mutex_);
      // The flag stays set, so a hanging lookup that starts after release() passes straight
      // through.
      released_.wait(lock, [&] { return release_; });
    }
    --in_flight_;
    if (script.hang) {
      std::lock_guard lock(mutex_);
      // Lets a test wait for the late lookup itself rather than sleep for a guessed time.
      ++hung_calls_finished_;
      finished_.notify_all();
    }
    // Thrown on the lookup thread, where look_up turns it into a failed job with this text.
    if (script.raise) throw std::runtime_error("boom");
    if (!script.error.empty()) return Error{script.error};
    return script.addresses;
  }

  void release() {
    std::lock_guard lock(mutex_);
    release_ = true;
    released_.notify_all();
  }
  // Waits until `count` hung calls have returned to their lookup thread.
  void wait_for_hung_calls(int count) {
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [&] { return hung_calls_finished_ >= count; });
  }

  // Returns a copy made under the lock, so a test may read it while late lookups are still
  // running.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  int max_in_flight() const {
    std::lock_guard lock(mutex_);
    return max_in_flight_;
  }
  std::size_t thread_count() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
  }

 private:
  std::map<std::string, Script> scripts_;
  std::string fallback_ = "192.0.2.200";
  std::chrono::microseconds delay_{0};
  // Guards the call list, the thread set, the highest count and both hang fields; mutable so that
  // the const readers can lock it.
  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::condition_variable finished_;
  bool release_ = false;
  int hung_calls_finished_ = 0;
  // Atomic because it changes outside the mutex.
  std::atomic<int> in_flight_{0};
  int max_in_flight_ = 0;
  std::vector<std::string> calls_;
  std::set<std::thread::id> threads_;
};

// By default the sni is absent, which tests tell apart from an empty one.
Server with_address(std::string id, std::string address, std::optional<std::string> sni = {},
                    std::uint16_t port = 443) {
  Server server;
  server.id = std::move(id);
  server.name = server.id;
  server.address = std::move(address);
  server.port = port;
  server.protocol = "vless";
  server.sni = std::move(sni);
  return server;
}

std::vector<std::string> warnings(const base::log::CaptureSink& sink) {
  return sink.messages(base::log::Level::Warn);
}

// std::regex rather than gtest's matcher, whose Windows build knows no
// bracket expressions.
bool matches(const std::string& text, const char* pattern) {
  // The pattern has to cover the whole line, hence the leading ".*" in the looser ones.
  return std::regex_match(text, std::regex(pattern));
}

// With nothing but literals the call returns before it picks a pool, so the shared one is not
// touched.
TEST(PreresolveTest, IpLiteralsNeedNoLookup) {
  auto resolver = std::make_shared<ScriptedResolver>();
  std::vector<Server> servers = {with_address("a", "192.0.2.1"), with_address("b", "::1"),
                                 with_address("c", "[2001:db8::1]", "c.example")};
  base::log::CaptureSink sink;
  preresolve_server_addresses(servers, resolver);
  EXPECT_THAT(resolver->calls(), IsEmpty());
  EXPECT_THAT(sink.records(), IsEmpty());
  EXPECT_EQ(servers[0].address, "192.0.2.1");
  EXPECT_EQ(servers[1].address, "::1");
  // A literal is never copied into the sni; only a looked-up host name is.
  EXPECT_FALSE(servers[1].sni.has_value());
  EXPECT_EQ(servers[2].address, "2001:db8::1");
  EXPECT_EQ(servers[2].sni, "c.example");
}

TEST(PreresolveTest, TakesTheFirstIPv4AddressAndMovesTheHostIntoSni) {
  auto resolver = std::make_shared<ScriptedResolver>();
  resolver->script("mixed.example", {.addresses = {"2001:db8::7", "198.51.100.1", "198.51.100.2"}});
  // With no IPv4 address the first IPv6 one is taken, rewritten in its short form: 2001:db8::9.
  resolver->script("v6.example", {.addresses = {"2001:DB8:0:0::9", "2001:db8::10"}});
  resolver->script("same.example", {.addresses = {"203.0.113.5"}});
  // The sni is absent, empty and already set in turn; only the set one, front.example, must
  // survive. The literal at the end must stay without one.
  std::vector<Server> servers = {
      with_address("a", "mixed.example", std::nullopt, 8443),
      with_address("b", "v6.example", ""),
      with_address("c", "same.example", "front.example"),
      with_address("d", "same.example"),
      with_address("e", "192.0.2.9"),
  };
  base::log::CaptureSink sink;
  preresolve_server_addresses(servers, resolver);
  EXPECT_THAT(warnings(sink), IsEmpty());
  struct Expected {
    const char* address;
    std::optional<std::string> sni;
  };
  const Expected expected[] = {{"198.51.100.1", "mixed.example"},
                               {"2001:db8::9", "v6.example"},
                               {"203.0.113.5", "front.example"},
                               {"203.0.113.5", "same.example"},
                               {"192.0.2.9", std::nullopt}};
  for (std::size_t i = 0; i < servers.size(); ++i) {
    SCOPED_TRACE(servers[i].id);
    EXPECT_EQ(servers[i].address, expected[i].address);
    EXPECT_EQ(servers[i].sni, expected[i].sni);
  }
  auto calls = resolver->calls();
  // Lookups run on several threads in no fixed order, so the calls are sorted first. same.example
  // appears twice because equal names are not merged.
  std::sort(calls.begin(), calls.end());
  EXPECT_THAT(calls, ElementsAre("mixed.example:8443", "same.example:443", "same.example:443",
                                 "v6.example:443"));
}

// Covers a resolver error, an empty list, a list without a usable address and an exception. Each
// leaves its server exactly as it was.
TEST(PreresolveTest, FailedLookupsKeepTheHostNameWithAWarning) {
  auto resolver = std::make_shared<ScriptedResolver>();
  resolver->script("error.example", {.error = "Name or service not known"});
  resolver->script("empty.example", {.addresses = {}});
  resolver->script("junk.example", {.addresses = {"not-an-address"}});
  resolver->script("raise.example", {.raise = true});
  std::vector<Server> servers = {
      with_address("a", "error.example"), with_address("b", "empty.example"),
      with_address("c", "junk.example"), with_address("d", "raise.example"), with_address("e", "")};
  // Whole servers are compared, so an sni filled in by mistake would show as well.
  const std::vector<Server> before = servers;
  base::log::CaptureSink sink;
  preresolve_server_addresses(servers, resolver);
  EXPECT_EQ(servers[0], before[0]);
  EXPECT_EQ(servers[1], before[1]);
  EXPECT_EQ(servers[2], before[2]);
  EXPECT_EQ(servers[3], before[3]);
  // The empty address was looked up too (the script answers it).
  EXPECT_EQ(servers[4].address, "192.0.2.200");
  // The sni was absent before; the "host name" moved into it is the empty address.
  EXPECT_EQ(servers[4].sni, "");
  const auto lines = warnings(sink);
  // The lines follow the order of the servers, not that of the lookups, so they can be checked by
  // index.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(matches(lines[0],
                      "\\[preresolve\\] error\\.example FAILED \\([0-9]+ms\\): "
                      "resolver error: Name or service not known\\. Leaving "
                      "hostname in outbound\\."));
  EXPECT_TRUE(matches(lines[1],
                      "\\[preresolve\\] empty\\.example FAILED \\([0-9]+ms\\): "
                      "NXDOMAIN / no A/AAAA records\\. Leaving hostname in "
                      "outbound\\."));
  EXPECT_TRUE(matches(lines[2], ".*junk\\.example FAILED .*NXDOMAIN.*"));
  // An exception is logged without host name or time, unlike the other failures.
  EXPECT_EQ(lines[3], "[preresolve] join error: boom");
}

// The real three-second bound: a lookup that never answers is abandoned, the
// others still apply, and the late answer changes nothing.
TEST(PreresolveTest, NeverAnsweringLookupIsAbandonedAtThreeSeconds) {
  auto resolver = std::make_shared<ScriptedResolver>();
  resolver->script("hang.example", {.addresses = {"203.0.113.77"}, .hang = true});
  resolver->script("fast.example", {.addresses = {"203.0.113.8"}});
  // More than one thread, so the hanging lookup cannot keep fast.example waiting. A pool of its
  // own also keeps the stuck thread out of the shared one.
  LookupPool pool(4);
  std::vector<Server> servers = {with_address("a", "hang.example"),
                                 with_address("b", "fast.example")};
  base::log::CaptureSink sink;
  preresolve_server_addresses(servers, resolver, {.pool = &pool});

  EXPECT_EQ(servers[0].address, "hang.example");
  EXPECT_FALSE(servers[0].sni.has_value());
  // The answer that did arrive is applied although the call ran into its time limit.
  EXPECT_EQ(servers[1].address, "203.0.113.8");
  const auto lines = warnings(sink);
  ASSERT_EQ(lines.size(), 1u);
  std::smatch match;
  ASSERT_TRUE(std::regex_match(
      lines[0], match,
      std::regex("\\[preresolve\\] hang\\.example FAILED \\(([0-9]+)ms\\): timeout after 3s\\. "
                 "Leaving hostname in outbound\\.")))
      << lines[0];
  // The time is measured from the start of the call, which waits out the full 3000 ms here.
  EXPECT_GE(std::stoi(match[1].str()), 3000);

  // Taken before the release, so that a late write to the list would show as a difference.
  const std::vector<Server> after = servers;
  resolver->release();
  resolver->wait_for_hung_calls(1);
  EXPECT_EQ(servers, after);
  servers.clear();  // Nothing the late job holds points into the list.
}

TEST(PreresolveTest, JobsStillQueuedAtTheDeadlineAreSkipped) {
  auto resolver = std::make_shared<ScriptedResolver>();
  resolver->script("hang.example", {.hang = true});
  // The single thread sticks in hang.example, so the other two jobs are still queued when the 100
  // ms are over.
  LookupPool pool(1);
  std::vector<Server> servers = {with_address("a", "hang.example"), with_address("b", "b.example"),
                                 with_address("c", "c.example")};
  base::log::CaptureSink sink;
  preresolve_server_addresses(servers, resolver,
                              {.timeout = std::chrono::milliseconds(100), .pool = &pool});
  const auto lines = warnings(sink);
  // One line for the lookup in progress and one for each job that never started, all with the same
  // text.
  ASSERT_EQ(lines.size(), 3u);
  for (const std::string& line : lines) {
    EXPECT_TRUE(matches(line,
                        ".* FAILED \\([0-9]+ms\\): timeout after 100ms\\. Leaving "
                        "hostname in outbound\\."));
  }
  resolver->release();
  resolver->wait_for_hung_calls(1);
  // The freed thread drops the abandoned jobs and serves the next step.
  resolver->script("d.example", {.addresses = {"192.0.2.4"}});
  std::vector<Server> next = {with_address("d", "d.example")};
  // The two abandoned jobs are still ahead in the queue; each returns without a lookup, so the
  // default three seconds are ample.
  preresolve_server_addresses(next, resolver, {.pool = &pool});
  EXPECT_EQ(next[0].address, "192.0.2.4");
  // b.example and c.example are missing: their jobs ended before reaching the resolver.
  EXPECT_THAT(resolver->calls(), ElementsAre("hang.example:443", "d.example:443"));
}

TEST(PreresolveTest, AThousandServersUseABoundedNumberOfThreads) {
  std::vector<Server> servers;
  for (int i = 0; i < 1000; ++i) {
    servers.push_back(with_address(std::to_string(i), "host" + std::to_string(i) + ".example"));
  }
  {
    auto resolver = std::make_shared<ScriptedResolver>();
    // The delay makes lookups overlap, so the limits below are put to the test. Spread over 4
    // threads, 1000 calls of 200 µs sleep for about 50 ms each, far below the 3 s limit.
    resolver->delay_each_call(std::chrono::microseconds(200));
    LookupPool pool(4);
    std::vector<Server> copy = servers;
    preresolve_server_addresses(copy, resolver, {.pool = &pool});
    EXPECT_EQ(resolver->calls().size(), 1000u);
    EXPECT_LE(resolver->max_in_flight(), 4);
    // Counts distinct threads over the whole run, so it also shows that workers are reused rather
    // than replaced.
    EXPECT_LE(resolver->thread_count(), 4u);
    for (const Server& server : copy) ASSERT_EQ(server.address, "192.0.2.200");
  }
  {
    auto resolver = std::make_shared<ScriptedResolver>();
    std::vector<Server> copy = servers;
    // No pool is given, so this run uses the shared one with its limit of 16.
    preresolve_server_addresses(copy, resolver);
    EXPECT_EQ(resolver->calls().size(), 1000u);
    EXPECT_LE(resolver->thread_count(), 16u);
    // The last server got its host name too, so the batch was worked through to the end.
    EXPECT_EQ(copy.back().sni, "host999.example");
  }
}

TEST(PreresolveTest, DestroyingAPoolNeverWaitsForARunningLookup) {
  auto resolver = std::make_shared<ScriptedResolver>();
  resolver->script("hang.example", {.hang = true});
  std::vector<Server> servers = {with_address("a", "hang.example")};
  {
    // Destroyed at the end of this block while its lookup still hangs. The release comes only
    // afterwards, so a destructor that joined its threads would block here forever.
    LookupPool pool(2);
    // The 50 ms must be enough for the thread to enter the lookup: a job still queued would be
    // dropped with the pool, and the wait for one hung call below would not end.
    preresolve_server_addresses(servers, resolver,
                                {.timeout = std::chrono::milliseconds(50), .pool = &pool});
  }
  EXPECT_EQ(servers[0].address, "hang.example");
  resolver->release();
  // The detached thread finishes after its pool is gone, on the queue state and resolver it
  // co-owns.
  resolver->wait_for_hung_calls(1);
}

}  // namespace
}  // namespace core::preresolve
