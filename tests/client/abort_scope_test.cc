// Abort scopes: which deadlines bind a thread's requests and pauses, and how soon
// a transfer that receives nothing sees one pass.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <latch>
#include <memory>
#include <mutex>
#include <thread>

#include "src/client/http/agent.h"
#include "tests/support/loopback_listener.h"
#include "util/abort_deadline.h"

namespace client::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::LoopbackListener;
using util::AbortDeadline;

// Deadlines pass this long after a wait began: time enough for a request to be
// on its way first.
constexpr auto kDeadlineAhead = 200ms;
// How soon after its deadline a wait must have ended: far above the 20 ms between
// two checks on a busy machine or under a sanitizer, far below kWatchdog.
constexpr auto kStopsWithin = 2s;
// Ends a request that its deadlines failed to stop, which would otherwise wait
// for ever: a broken check fails its test instead of hanging it.
constexpr auto kWatchdog = 6s;
// A deadline that does not pass while a test runs.
constexpr auto kFarAhead = 1h;

std::shared_ptr<AbortDeadline> passed_deadline() {
  auto deadline = std::make_shared<AbortDeadline>();
  deadline->abort_now();
  return deadline;
}

// ---- the deadline of a wait passes ----

// The ways a caller gives up on a wait about kDeadlineAhead after it began: a
// time limit set up front, or another thread that cancels at once, or that moves
// a later limit earlier while the wait runs.
enum class Passing {
  TimeLimit,
  AbortNowFromAnotherThread,
  BroughtForwardByAnotherThread
};
constexpr Passing kEveryPassing[] = {Passing::TimeLimit,
                                     Passing::AbortNowFromAnotherThread,
                                     Passing::BroughtForwardByAnotherThread};

const char* name(Passing passing) {
  switch (passing) {
    case Passing::TimeLimit:
      return "time limit";
    case Passing::AbortNowFromAnotherThread:
      return "abort_now from another thread";
    case Passing::BroughtForwardByAnotherThread:
      return "bring_forward by another thread";
  }
  return "?";
}

class PassingDeadline {
 public:
  explicit PassingDeadline(Passing passing) : at_(Clock::now() + kDeadlineAhead) {
    switch (passing) {
      case Passing::TimeLimit:
        deadline_->set(at_);
        break;
      case Passing::AbortNowFromAnotherThread:
        canceller_ = std::jthread([deadline = deadline_, at = at_] {
          std::this_thread::sleep_until(at);
          deadline->abort_now();
        });
        break;
      case Passing::BroughtForwardByAnotherThread:
        deadline_->set(at_ + kFarAhead);
        canceller_ = std::jthread([deadline = deadline_, at = at_] {
          std::this_thread::sleep_until(at - kDeadlineAhead / 2);
          deadline->bring_forward(at);
        });
        break;
    }
  }

  std::shared_ptr<AbortDeadline> deadline() const { return deadline_; }
  // When the deadline passes, give or take the canceller's scheduling.
  Clock::time_point at() const { return at_; }

 private:
  const std::shared_ptr<AbortDeadline> deadline_ = std::make_shared<AbortDeadline>();
  const Clock::time_point at_;
  std::jthread canceller_;  // joined first: it is declared last
};

// ---- requests that are never answered ----

// What became of a request to a listener that never answers.
struct Outcome {
  TransportError error;  // empty if a reply came after all
  Clock::time_point ended;
};

// Closes the listener once kWatchdog has passed, unless dismissed before.
class Watchdog {
 public:
  explicit Watchdog(LoopbackListener& listener)
      : thread_([this, &listener] {
          std::unique_lock lock(mutex_);
          // Closing the listener resets the connection waiting on it.
          if (!dismissed_.wait_for(lock, kWatchdog, [this] { return done_; })) {
            listener.close();
          }
        }) {}
  ~Watchdog() {
    {
      const std::lock_guard lock(mutex_);
      done_ = true;
    }
    dismissed_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable dismissed_;
  bool done_ = false;
  std::jthread thread_;  // joined first: it is declared last
};

// Sends a GET to `listener` from the calling thread, so under its abort scopes.
Outcome send_unanswered(LoopbackListener& listener) {
  auto agent = Agent::create({});
  EXPECT_TRUE(agent.ok());
  const std::string url = "http://" + listener.origin() + "/";
  const auto endpoint = agent->endpoint(url);
  EXPECT_TRUE(endpoint.ok());
  OutgoingRequest request;
  request.method = "GET";
  request.url = url;
  request.endpoint = &*endpoint;

  const Watchdog watchdog(listener);
  auto reply = agent->send(request);
  Outcome outcome{{}, Clock::now()};
  if (!reply.ok()) outcome.error = reply.error();
  return outcome;
}

// Sends to `listener` and expects the request to go out on a connection, then to
// stop for its deadline soon after `deadline_at`.
void expect_given_up_in_flight(LoopbackListener& listener,
                               Clock::time_point deadline_at) {
  const Outcome outcome = send_unanswered(listener);
  EXPECT_TRUE(outcome.error.aborted) << outcome.error.message;
  EXPECT_FALSE(outcome.error.before_request_sent) << outcome.error.message;
  EXPECT_LT(outcome.ended - deadline_at, kStopsWithin);
  EXPECT_TRUE(listener.was_connected());
}

// Both a server that took the connection and never answers and one that never
// takes it: the transfer receives nothing either way, and has no time limit of
// its own (the connect limit is 30 s).
TEST(AbortableTransfer, StopsSoonAfterItsDeadlineWhileNothingArrives) {
  for (const bool accepts : {true, false}) {
    for (const Passing passing : kEveryPassing) {
      SCOPED_TRACE(std::string(accepts ? "accepts, " : "never accepts, ") +
                   name(passing));
      LoopbackListener listener(/*backlog=*/0);
      ASSERT_NE(listener.port(), 0);
      if (!accepts && !listener.fill_backlog()) {
        GTEST_SKIP() << "the kernel kept accepting connections";
      }
      const PassingDeadline deadline(passing);
      const AbortScope scope(deadline.deadline());
      if (accepts) {
        expect_given_up_in_flight(listener, deadline.at());
        continue;
      }
      const Outcome outcome = send_unanswered(listener);
      EXPECT_TRUE(outcome.error.aborted) << outcome.error.message;
      EXPECT_LT(outcome.ended - deadline.at(), kStopsWithin);
    }
  }
}

// Every live scope of the thread binds the transfer, the outer ones included:
// whichever deadline passes first stops it.
TEST(AbortableTransfer, EveryLiveScopeOfTheThreadBinds) {
  struct Case {
    const char* name;
    std::chrono::milliseconds outer, middle, inner;
  };
  const Case cases[] = {
      {"innermost passes first", kFarAhead, kFarAhead, kDeadlineAhead},
      {"middle passes first", kFarAhead, kDeadlineAhead, kFarAhead},
      {"outermost passes first", kDeadlineAhead, kFarAhead, kFarAhead},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    LoopbackListener listener;
    ASSERT_NE(listener.port(), 0);
    const auto start = Clock::now();
    const AbortScope outer(AbortDeadline::after(tc.outer));
    const AbortScope middle(AbortDeadline::after(tc.middle));
    const AbortScope inner(AbortDeadline::after(tc.inner));
    expect_given_up_in_flight(listener, start + kDeadlineAhead);
  }
}

// Once deadlines have passed, a request is not sent at all: no connection is made.
TEST(AbortableTransfer, RequestPastItsDeadlineIsNotSent) {
  struct Case {
    const char* name;
    std::shared_ptr<const AbortDeadline> outer, inner;
  };
  const Case cases[] = {
      {"aborted", nullptr, passed_deadline()},
      {"time limit passed", nullptr, AbortDeadline::after(-1ms)},
      {"outer passed", passed_deadline(), AbortDeadline::after(kFarAhead)},
      {"inner passed", AbortDeadline::after(kFarAhead), passed_deadline()},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    LoopbackListener listener;
    ASSERT_NE(listener.port(), 0);
    const AbortScope outer(tc.outer);
    const AbortScope inner(tc.inner);
    const Outcome outcome = send_unanswered(listener);
    EXPECT_TRUE(outcome.error.aborted) << outcome.error.message;
    EXPECT_TRUE(outcome.error.before_request_sent) << outcome.error.message;
    EXPECT_FALSE(listener.was_connected());
  }
}

// A request after a scope has ended is bound only by the scopes still live.
TEST(AbortableTransfer, LeavingAScopeDropsItsDeadline) {
  const auto start = Clock::now();
  const AbortScope outer(AbortDeadline::after(kDeadlineAhead));
  {
    const AbortScope given_up(passed_deadline());
    LoopbackListener listener;
    ASSERT_NE(listener.port(), 0);
    EXPECT_TRUE(send_unanswered(listener).error.before_request_sent);
    EXPECT_FALSE(listener.was_connected());
  }
  LoopbackListener listener;
  ASSERT_NE(listener.port(), 0);
  expect_given_up_in_flight(listener, start + kDeadlineAhead);
}

// A thread whose own deadline has passed does not stop the requests of another.
TEST(AbortableTransfer, ScopesOfAnotherThreadDoNotApply) {
  LoopbackListener listener;
  ASSERT_NE(listener.port(), 0);
  std::latch given_up(1);
  std::latch done(1);
  std::jthread other([&] {
    const AbortScope scope(passed_deadline());
    given_up.count_down();
    done.wait();
  });
  given_up.wait();
  EXPECT_TRUE(AbortScope::current().empty());
  EXPECT_FALSE(AbortScope::passed());

  const auto start = Clock::now();
  {
    const AbortScope own(AbortDeadline::after(kDeadlineAhead));
    expect_given_up_in_flight(listener, start + kDeadlineAhead);
  }
  done.count_down();
}

// ---- the scope stack and pauses ----

TEST(AbortScope, LiveScopesStackInnermostLastAndNullAddsNothing) {
  const auto outer = AbortDeadline::after(kFarAhead);
  const auto inner = AbortDeadline::after(kFarAhead);
  using Deadlines = AbortScope::Deadlines;
  ASSERT_TRUE(AbortScope::current().empty());
  {
    const AbortScope a(outer);
    {
      const AbortScope nothing(nullptr);
      EXPECT_EQ(AbortScope::current(), Deadlines{outer});
      {
        const AbortScope b(inner);
        EXPECT_EQ(AbortScope::current(), (Deadlines{outer, inner}));
      }
      EXPECT_EQ(AbortScope::current(), Deadlines{outer});
    }
    EXPECT_EQ(AbortScope::current(), Deadlines{outer});
  }
  EXPECT_TRUE(AbortScope::current().empty());
}

TEST(AbortScope, PassedOnceAnyLiveDeadlineHasPassed) {
  struct Case {
    bool outer_passed, inner_passed;
  };
  for (const Case tc :
       {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
    SCOPED_TRACE(testing::Message()
                 << "outer " << tc.outer_passed << ", inner " << tc.inner_passed);
    const auto deadline = [](bool passed) {
      return passed ? passed_deadline() : AbortDeadline::after(kFarAhead);
    };
    const AbortScope outer(deadline(tc.outer_passed));
    const AbortScope inner(deadline(tc.inner_passed));
    EXPECT_EQ(AbortScope::passed(), tc.outer_passed || tc.inner_passed);
  }
}

TEST(AbortScope, SleepEndsOnceADeadlinePasses) {
  constexpr auto kLongPause = 10s;
  for (const bool outer : {false, true}) {
    for (const Passing passing : kEveryPassing) {
      SCOPED_TRACE(std::string(outer ? "outer scope, " : "inner scope, ") +
                   name(passing));
      const PassingDeadline deadline(passing);
      const AbortScope first(outer ? deadline.deadline() : nullptr);
      const AbortScope second(AbortDeadline::after(kFarAhead));
      const AbortScope third(outer ? nullptr : deadline.deadline());
      AbortScope::sleep_for(kLongPause);
      EXPECT_LT(Clock::now() - deadline.at(), kStopsWithin);
    }
  }
}

TEST(AbortScope, SleepLastsTheWholeDelayWhileNoDeadlinePasses) {
  constexpr auto kPause = 50ms;
  for (const bool scoped : {false, true}) {
    SCOPED_TRACE(scoped ? "under a scope" : "no scope");
    const AbortScope scope(scoped ? AbortDeadline::after(kFarAhead) : nullptr);
    const auto start = Clock::now();
    AbortScope::sleep_for(kPause);
    EXPECT_GE(Clock::now() - start, kPause);
  }
}

}  // namespace
}  // namespace client::http
