/*
 * Tests the retry layer. Backoff yields doubling delays clamped to 60 s, and is_retried decides
 * from the error and the NetworkRetry policy whether another attempt may follow. send_with_retry
 * calls an operation and, after each retried failure, sleeps the next back-off delay through a
 * Sleeper. It returns the first success or the error that ended the attempts. A deadline from an
 * AbortScope cuts a pause short, and each retry is logged at warn level.
 */
#include "src/client/zerv/retry.h"

#include <gtest/gtest.h>

#include <vector>

#include "logging/subscriber.h"
#include "util/abort_deadline.h"

namespace client::zerv {
namespace {

using namespace std::chrono_literals;
using error::Error;
using protocol::messages::ServerErrorCode;
using protocol::messages::ServerErrorResponse;

// Drains a Backoff until next_delay returns empty, so the vector holds every delay in order and
// its size is the configured count.
std::vector<std::chrono::nanoseconds> all_delays(ExponentialBackoffRetryConfig config) {
  Backoff backoff(config);
  std::vector<std::chrono::nanoseconds> delays;
  while (auto d = backoff.next_delay()) delays.push_back(*d);
  return delays;
}

TEST(Backoff, DoublesUnderTheCap) {
  using V = std::vector<std::chrono::nanoseconds>;
  // The config is the number of retries followed by the first delay: three retries from 1 ms give
  // 1, 2 and 4 ms.
  EXPECT_EQ(all_delays({3, 1ms}), (V{1ms, 2ms, 4ms}));
  // Zero retries produce no delay at all.
  EXPECT_EQ(all_delays({0, 1ms}), V{});
  // From 40 s, doubling gives 80 s, which is clamped to 60 s and stays there.
  EXPECT_EQ(all_delays({3, 40s}), (V{40s, 60s, 60s}));
  // The first delay is used unchanged even above the cap.
  EXPECT_EQ(all_delays({2, 90s}), (V{90s, 60s}));
  // 20 s doubles to 40 s, then 80 s is clamped to 60 s, and 60 s repeats.
  EXPECT_EQ(all_delays({4, 20s}), (V{20s, 40s, 60s, 60s}));
}

// Wraps a server error code in a server Error, so tests vary only the code.
Error server_error(ServerErrorCode code) {
  return Error::server("Req", ServerErrorResponse{std::move(code), "m", "id"});
}

TEST(Retry, OnlyNetworkAndSlowDownAreRetried) {
  // The second TransportError field is before_request_sent. "sent" failed after the request left,
  // "unsent" before it.
  const Error sent = Error::network("Req", http::TransportError{"reset", false});
  const Error unsent = Error::network("Req", http::TransportError{"refused", true});
  EXPECT_TRUE(is_retried(sent, NetworkRetry::Always));
  EXPECT_TRUE(is_retried(unsent, NetworkRetry::Always));
  // BeforeRequestSent only retries network errors where nothing reached the server.
  EXPECT_FALSE(is_retried(sent, NetworkRetry::BeforeRequestSent));
  EXPECT_TRUE(is_retried(unsent, NetworkRetry::BeforeRequestSent));
  EXPECT_TRUE(
      is_retried(server_error(ServerErrorCode::slow_down()), NetworkRetry::Always));
  // The policy does not restrict SlowDown, which is retried under both settings.
  EXPECT_TRUE(is_retried(server_error(ServerErrorCode::slow_down()),
                         NetworkRetry::BeforeRequestSent));
  EXPECT_FALSE(
      is_retried(server_error(ServerErrorCode::no_such_key()), NetworkRetry::Always));
  // A code whose text only resembles SlowDown, with a trailing space, is not retried.
  EXPECT_FALSE(is_retried(server_error(ServerErrorCode::other("SlowDown ")),
                          NetworkRetry::Always));
  // Read, invalid-response and internal errors end the attempts at once.
  EXPECT_FALSE(is_retried(Error::read("Req", util::IoError{}), NetworkRetry::Always));
  EXPECT_FALSE(
      is_retried(Error::invalid_response("Req", protocol::error::Error::decode("x")),
                 NetworkRetry::Always));
  EXPECT_FALSE(is_retried(Error::internal("x"), NetworkRetry::Always));
}

// Replays prepared results in order and counts calls; at() throws if the operation is called more
// often than there are answers.
struct Script {
  std::vector<error::Result<int>> answers;
  size_t calls = 0;
  error::Result<int> operator()() { return answers.at(calls++); }
};

TEST(Retry, SleepsBetweenAttemptsAndReturnsLastError) {
  std::vector<std::chrono::nanoseconds> slept;
  const Sleeper record = [&](std::chrono::nanoseconds d) { slept.push_back(d); };
  const Error slow = server_error(ServerErrorCode::slow_down());

  Script eventually{{util::Err{slow}, util::Err{slow}, 7}};
  // Two SlowDown failures, then success: the sleeper receives the first two back-off delays, 1 ms
  // and 2 ms.
  auto ok = send_with_retry("GetTableStats", {3, 1ms}, std::ref(eventually),
                            NetworkRetry::Always, record);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 7);
  EXPECT_EQ(slept, (std::vector<std::chrono::nanoseconds>{1ms, 2ms}));

  slept.clear();
  Script never{{util::Err{slow}, util::Err{slow}, util::Err{slow}, util::Err{slow}}};
  auto failed = send_with_retry("GetTableStats", {3, 1ms}, std::ref(never),
                                NetworkRetry::Always, record);
  ASSERT_FALSE(failed.ok());
  // Three configured retries mean four calls, the first try plus three retries, with a sleep
  // before each retry.
  EXPECT_EQ(never.calls, 4u);
  EXPECT_EQ(slept.size(), 3u);

  slept.clear();
  // An error that is not retried comes back at once, with its text unchanged and no sleep.
  Script fatal{{util::Err{Error::internal("stop")}}};
  auto stopped =
      send_with_retry("GetData", {3, 1ms}, std::ref(fatal), NetworkRetry::Always, record);
  EXPECT_EQ(stopped.error().to_string(), "stop");
  EXPECT_EQ(fatal.calls, 1u);
  EXPECT_TRUE(slept.empty());
}

// The caller gave up on the call: whatever the error, it is its last.
TEST(Retry, GivenUpTransferIsNeverRetried) {
  // Runs with both before_request_sent values, showing that the aborted flag outweighs it.
  for (const bool before_sent : {false, true}) {
    SCOPED_TRACE(before_sent ? "before sending" : "after sending");
    const Error given_up = Error::network(
        "Req", http::TransportError{"given up", before_sent, /*aborted=*/true});
    EXPECT_FALSE(is_retried(given_up, NetworkRetry::Always));
    EXPECT_FALSE(is_retried(given_up, NetworkRetry::BeforeRequestSent));

    std::vector<std::chrono::nanoseconds> slept;
    // The success queued after the aborted error must never be reached.
    Script once{{util::Err{given_up}, 7}};
    auto result =
        send_with_retry("GetData", {3, 1ms}, std::ref(once), NetworkRetry::Always,
                        [&](std::chrono::nanoseconds d) { slept.push_back(d); });
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(once.calls, 1u);
    EXPECT_TRUE(slept.empty());
  }
}

// A deadline passing during a back-off pause ends the pause early, and no attempt
// follows it: a cancel or a bounded release is not held up by the back-off.
TEST(Retry, StopsOnceTheCallerGaveUp) {
  // The deadline is well under the 10 s pause that the first SlowDown triggers.
  constexpr auto kDeadlineAhead = 200ms;
  // Far above the 20 ms between two looks at the deadline on a busy machine, far
  // below the pause.
  constexpr auto kStopsWithin = 2s;
  const Error slow = server_error(ServerErrorCode::slow_down());
  // Four SlowDown answers would allow every attempt, so only the deadline can stop them.
  Script always_slow{std::vector<error::Result<int>>(4, util::Err{slow})};

  const auto start = std::chrono::steady_clock::now();
  const http::AbortScope scope(util::AbortDeadline::after(kDeadlineAhead));
  // No sleeper is passed, so the default one runs, and the pause it takes must end when the
  // scope's deadline passes.
  auto result = send_with_retry("GetTableStats", {3, 10s}, std::ref(always_slow));
  EXPECT_FALSE(result.ok());
  // Exactly one call: the deadline passes inside the first pause and no further attempt starts.
  EXPECT_EQ(always_slow.calls, 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kDeadlineAhead + kStopsWithin);
}

TEST(Retry, EachRetryIsAnnouncedAtWarn) {
  std::vector<std::string> lines;
  // A warn-level subscriber whose only layer appends each formatted line to the vector.
  const logging::Subscriber subscriber(
      logging::Filter(logging::LevelFilter::Warn),
      {logging::Layer{
          false, [&](std::string line) { lines.push_back(std::move(line)); }, {}}});
  // Makes this subscriber the default while the scope lives, so the retry warnings reach it.
  logging::ScopedDefault scope(subscriber);

  const Error slow = server_error(ServerErrorCode::slow_down());
  Script once{{util::Err{slow}, 1}};
  ASSERT_TRUE(send_with_retry("GetTableStats", {3, 1ms}, std::ref(once),
                              NetworkRetry::Always, [](std::chrono::nanoseconds) {})
                  .ok());
  // One retried failure gives one warning line. It carries the level, the target, the message,
  // retry_in and the error's debug form.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("WARN"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("adbc_driver_verodo::client::zerv"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("Failed to GetTableStats, Retrying.."), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("retry_in=1ms"), std::string::npos) << lines[0];
  EXPECT_NE(
      lines[0].find("err=Server(\"Req\", ServerErrorResponse { error_code: SlowDown"),
      std::string::npos)
      << lines[0];
}

}  // namespace
}  // namespace client::zerv
