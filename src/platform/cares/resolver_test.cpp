// The c-ares resolver against a loopback name server of the test's own: real
// queries, on 127.0.0.1 only.

#include "platform/resolver.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/dns_server.h"
#include "testing/wine.h"

namespace {

using namespace std::chrono_literals;
using platform::LookupResult;
using testing_support::DnsAnswer;
using testing_support::DnsServer;
using Clock = std::chrono::steady_clock;

// With the hosts file off and one name server set, the machine's own configuration cannot answer
// for a test name.
std::shared_ptr<platform::Resolver> resolver_for(const DnsServer& server) {
  auto resolver = platform::make_system_resolver(
      {.name_servers = {server.address()}, .read_hosts_file = false});
  EXPECT_TRUE(resolver) << resolver.error().message;
  return resolver ? *resolver : nullptr;
}

// The limit counts from the moment of the call. The callback refers to the local promise, which
// get() keeps alive until the answer is in.
LookupResult resolve_now(platform::Resolver& resolver, const std::string& host,
                         Clock::duration limit = 5s) {
  std::promise<LookupResult> answer;
  resolver.resolve(host, 443, Clock::now() + limit,
                   [&](LookupResult result) { answer.set_value(std::move(result)); });
  return answer.get_future().get();
}

TEST(CaresResolverTest, AnswersInTheServersOrder) {
  DnsServer server;
  server.set("both.test", {.v4 = {"192.0.2.1", "192.0.2.2"}, .v6 = {"2001:db8::1"}});
  server.set("six.test", {.v6 = {"2001:db8:0:0::7"}});
  auto resolver = resolver_for(server);

  LookupResult both = resolve_now(*resolver, "both.test");
  ASSERT_TRUE(both) << both.error().message;
  // The place of the IPv6 address among the others is left open; only the order of the two IPv4
  // addresses is checked, just below.
  EXPECT_THAT(*both, ::testing::UnorderedElementsAre("192.0.2.1", "192.0.2.2", "2001:db8::1"));
  EXPECT_LT(std::find(both->begin(), both->end(), "192.0.2.1") - both->begin(),
            std::find(both->begin(), both->end(), "192.0.2.2") - both->begin());
  LookupResult six = resolve_now(*resolver, "six.test");
  ASSERT_TRUE(six) << six.error().message;
  // The name was set up as "2001:db8:0:0::7", so this also shows that the text is written anew
  // from the binary address.
  EXPECT_THAT(*six, ::testing::ElementsAre("2001:db8::7"));

  // An address is its own answer: no query goes out for it.
  for (const char* address : {"2001:db8::5", "45.76.0.1", "::ffff:45.76.0.1"}) {
    SCOPED_TRACE(address);
    // Counted afresh for each literal, since the lookups above have already raised the count.
    const std::size_t queries = server.queries();
    LookupResult literal = resolve_now(*resolver, address);
    ASSERT_TRUE(literal) << literal.error().message;
    EXPECT_THAT(*literal, ::testing::ElementsAre(address));
    EXPECT_EQ(server.queries(), queries);
  }

  LookupResult missing = resolve_now(*resolver, "missing.test");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().message.empty());
}

TEST(CaresResolverTest, AHangingLookupEndsAtItsDeadlineAndHoldsBackNoOther) {
  DnsServer server;
  server.set("hang.test", {.v4 = {"192.0.2.9"}, .never = true});
  server.set("quick.test", {.v4 = {"192.0.2.10"}});
  auto resolver = resolver_for(server);

  std::promise<LookupResult> hung;
  // The deadline and both measurements start from this one instant, so the lower bound of 500 ms
  // below needs no tolerance.
  const auto started = Clock::now();
  resolver->resolve("hang.test", 443, started + 500ms,
                    [&](LookupResult result) { hung.set_value(std::move(result)); });
  LookupResult quick = resolve_now(*resolver, "quick.test");
  ASSERT_TRUE(quick) << quick.error().message;
  // Had the quick lookup waited behind the hanging one, it could not have finished before 500 ms.
  EXPECT_LT(Clock::now() - started, 500ms);

  LookupResult late = hung.get_future().get();
  const auto waited = Clock::now() - started;
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, platform::LOOKUP_TIMED_OUT);
  EXPECT_GE(waited, 500ms);
  // The upper bound is loose to leave room for a busy machine; the message above already proves
  // that the deadline ended the lookup.
  EXPECT_LT(waited, 5s);
}

TEST(CaresResolverTest, AThousandSlowLookupsRunSideBySide) {
  if (testing_support::running_under_wine()) {
    GTEST_SKIP() << "wine's sockets are too slow for 1,000 lookups of 100 ms within one bound "
                    "beside other tests; the Linux tree runs this";
  }
  DnsServer server;
  for (int i = 0; i < 1000; ++i) {
    // One after another the delays alone would take 1000 * 100 ms = 100 s, far beyond the 3 s each
    // lookup is given, so the test passes only if they overlap.
    server.set("host" + std::to_string(i) + ".test", {.v4 = {"192.0.2.3"}, .delay = 100ms});
  }
  auto resolver = resolver_for(server);
  std::mutex mutex;
  std::condition_variable changed;
  int answered = 0;
  int failed = 0;
  for (int i = 0; i < 1000; ++i) {
    resolver->resolve("host" + std::to_string(i) + ".test", 443, Clock::now() + 3s,
                      [&](LookupResult result) {
                        std::lock_guard lock(mutex);
                        ++answered;
                        if (!result) ++failed;
                        // Notified with the lock held: the waiting test cannot see the last count
                        // and leave, destroying the condition variable, before this call returns.
                        changed.notify_all();
                      });
  }
  std::unique_lock lock(mutex);
  // The wait is longer than the 3 s deadlines, so lookups that time out are still counted and show
  // up in the failure count.
  ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return answered == 1000; }));
  EXPECT_EQ(failed, 0);
}

TEST(CaresResolverTest, DestroyingTheResolverEndsLookupsInFlight) {
  DnsServer server;
  server.set("hang.test", {.never = true});
  auto resolver = resolver_for(server);
  std::promise<LookupResult> hung;
  // An hour is far beyond the test's waits, so the deadline cannot be what ends this lookup.
  resolver->resolve("hang.test", 443, Clock::now() + 1h,
                    [&](LookupResult result) { hung.set_value(std::move(result)); });
  auto answer = hung.get_future();
  EXPECT_EQ(answer.wait_for(100ms), std::future_status::timeout);
  // This is the last owner, so the destructor runs here. It joins the thread and then destroys the
  // channel, which calls the callback on this thread before reset() returns.
  resolver.reset();
  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(answer.get());
}

}  // namespace
