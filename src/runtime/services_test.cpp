// The services' name lookups and transfers against the quit and the
// runtime's end: nothing waits out a name server that never replies or a
// server that never answers, and an address is never looked up.

#include "runtime/services.h"

#include <atomic>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fake_resolver.h"
#include "testing/http_server.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using platform::LookupResult;
using testing_support::FakeResolver;
using Clock = std::chrono::steady_clock;

std::shared_ptr<const Services> services_over(runtime::Runtime& runtime,
                                              std::shared_ptr<FakeResolver> resolver) {
  return std::make_shared<const Services>(
      Services::Parts{.runtime = &runtime,
                      .http_client_factory = [] { return platform::make_http_client(); },
                      .resolver = std::move(resolver)});
}

std::string text_of(const LookupResult& result) {
  if (!result) return "error: " + result.error().message;
  std::string text;
  for (const std::string& address : *result) text += (text.empty() ? "" : " ") + address;
  return text;
}

TEST(ServicesLookupTest, AnAddressIsItsOwnAnswerWithoutALookup) {
  runtime::Runtime runtime({.worker_threads = 1, .blocking_threads = 1});
  auto resolver = std::make_shared<FakeResolver>("no name server here");
  auto services = services_over(runtime, resolver);
  struct Row {
    const char* host;
    const char* answer;
  };
  const Row rows[] = {
      {"45.76.0.1", "45.76.0.1"},
      {"2001:db8::5", "2001:db8::5"},
      {"2001:DB8:0:0::5", "2001:db8::5"},
      {"::ffff:45.76.0.1", "::ffff:45.76.0.1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.host);
    EXPECT_EQ(text_of(services->resolve_blocking(row.host, 443, Clock::now() + 10s)), row.answer);
    EXPECT_EQ(text_of(runtime.block_on(services->resolve(row.host, 443, Clock::now() + 10s))),
              row.answer);
  }
  EXPECT_TRUE(resolver->hosts().empty());
  EXPECT_EQ(text_of(services->resolve_blocking("name.test", 443, Clock::now() + 10s)),
            "error: no name server here");
}

// The quit's cancellation: lookups waiting on name servers that never reply
// end at once, blocking or suspended, and later ones are never asked.
TEST(ServicesLookupTest, CancelledLookupsEndAtOnceAndLaterOnesAreNeverAsked) {
  runtime::Runtime runtime({.worker_threads = 2, .blocking_threads = 2});
  auto resolver = std::make_shared<FakeResolver>();
  auto services = services_over(runtime, resolver);
  const Clock::time_point deadline = Clock::now() + 60s;
  std::promise<LookupResult> blocking;
  runtime.spawn_blocking(
      [&] { blocking.set_value(services->resolve_blocking("never.test", 443, deadline)); }, "test",
      "[lookup]");
  std::future<runtime::Joined<LookupResult>> suspended =
      asio::co_spawn(runtime.executor(),
                     runtime::detail::settled(services->resolve("never-too.test", 443, deadline)),
                     asio::use_future);
  ASSERT_TRUE(resolver->await_lookups(2));

  services->cancel_lookups();
  EXPECT_EQ(text_of(blocking.get_future().get()), "error: cancelled");
  // The resolver never answers: only the cancellation can end the wait.
  ASSERT_EQ(suspended.wait_until(deadline), std::future_status::ready);
  EXPECT_EQ(text_of(suspended.get().value.value()), "error: cancelled");
  EXPECT_LT(Clock::now(), deadline);

  EXPECT_EQ(text_of(services->resolve_blocking("later.test", 443, deadline)), "error: cancelled");
  EXPECT_EQ(text_of(runtime.block_on(services->resolve("later.test", 443, deadline))),
            "error: cancelled");
  EXPECT_THAT(resolver->hosts(), ::testing::UnorderedElementsAre("never.test", "never-too.test"));
}

// The runtime's end joins the blocking pool: a job waiting on a lookup that
// never answers, or on a server that never answers, ends there with
// "cancelled" instead of holding the join up until its deadline.
TEST(ServicesShutdownTest, TheRuntimesEndCancelsLookupsAndTransfersThatNeverAnswer) {
  runtime::Runtime runtime({.worker_threads = 1, .blocking_threads = 2});
  auto resolver = std::make_shared<FakeResolver>();
  auto services = services_over(runtime, resolver);
  testing_support::HttpServer server;
  // The server tells when the request is in, and holds its answer back.
  std::promise<void> arrived;
  std::atomic<bool> first{true};
  server.route("/hang", [&](const testing_support::RecordedRequest&) {
    if (first.exchange(false)) arrived.set_value();
    testing_support::ScriptedResponse late = testing_support::ScriptedResponse::text("too late");
    late.delay_before_head = 1h;
    return late;
  });
  auto client = services->make_http_client();
  ASSERT_TRUE(client) << client.error().message;
  platform::HttpRequest request;
  request.url = server.url("/hang");
  request.timeout = 60s;
  request.local_address = "127.0.0.1";
  const auto no_head = [](const platform::HttpResponseHead&) -> Result<platform::BodyAction> {
    return platform::BodyAction::Read;
  };
  const auto no_body = [](std::string_view) -> Result<void> { return {}; };

  const Clock::time_point deadline = Clock::now() + 60s;
  std::promise<LookupResult> looked_up;
  std::promise<Result<void>> sent;
  runtime.spawn_blocking(
      [&] { looked_up.set_value(services->resolve_blocking("never.test", 443, deadline)); }, "test",
      "[lookup]");
  runtime.spawn_blocking([&] { sent.set_value((*client)->send(request, no_head, no_body)); },
                         "test", "[transfer]");
  ASSERT_TRUE(resolver->await_lookups(1));
  ASSERT_EQ(arrived.get_future().wait_for(20s), std::future_status::ready);

  runtime.shutdown();
  // Joined: both jobs are over.
  auto lookup = looked_up.get_future();
  auto transfer = sent.get_future();
  ASSERT_EQ(lookup.wait_for(0s), std::future_status::ready);
  ASSERT_EQ(transfer.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(text_of(lookup.get()), "error: cancelled");
  Result<void> exchange = transfer.get();
  ASSERT_FALSE(exchange);
  EXPECT_EQ(exchange.error().message, "cancelled");
  EXPECT_LT(Clock::now(), deadline);

  // Afterwards nothing is sent at all.
  Result<void> after = (*client)->send(request, no_head, no_body);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message, "cancelled");
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace base
