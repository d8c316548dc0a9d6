#include "util/abort_deadline.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using util::AbortDeadline;
using Clock = AbortDeadline::Clock;

TEST(AbortDeadline, PassesOnceGivenUpOrDue) {
  EXPECT_FALSE(AbortDeadline().passed());
  EXPECT_FALSE(AbortDeadline::after(1h)->passed());
  EXPECT_TRUE(AbortDeadline::after(0s)->passed());
  AbortDeadline cancelled;
  cancelled.abort_now();
  EXPECT_TRUE(cancelled.passed());
}

// A cancel and a time limit may both move one deadline: whichever comes first
// wins, in any order.
TEST(AbortDeadline, BringForwardNeverMovesItLater) {
  struct Case {
    const char* name;
    Clock::duration first, then;  // from now, brought forward in this order
    bool passed;
  };
  const Case cases[] = {
      {"due, then a later limit", -1s, 1h, true},
      {"a limit, then due", 1h, -1s, true},
      {"a limit, then a later one", 1h, 2h, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    AbortDeadline deadline;
    deadline.bring_forward(Clock::now() + tc.first);
    deadline.bring_forward(Clock::now() + tc.then);
    EXPECT_EQ(deadline.passed(), tc.passed);
  }
  AbortDeadline cancelled;
  cancelled.abort_now();
  cancelled.bring_forward(Clock::now() + 1h);
  EXPECT_TRUE(cancelled.passed());
}

}  // namespace
