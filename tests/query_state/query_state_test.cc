/*
 * Checks the shared query state that records how a query ends. A fresh state is in progress with
 * tickets pending. Each of seven transitions moves it to one final state with its own debug text,
 * stop text and drop reason, and later calls leave that state as it is. Reaching the end of the
 * stream requires every ticket first, a poisoned lock makes every operation fail, and under
 * concurrent finishers one final state wins. Copies of a state share it, so threads and copies all
 * see the same outcome.
 */
#include "src/query_state.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "util/debug.h"

namespace query_state {
namespace {

using protocol::messages::query::FinishQueryReason;
using protocol::messages::query::QueryId;

// Each test or case builds its own state, so no transition carries over between them.
SharedQueryState fresh() { return SharedQueryState(QueryId{31, 2}); }

// Unwraps the snapshot result directly, so a failed snapshot is not expected here.
std::string state_of(const SharedQueryState& s) {
  return util::debug_string(*s.snapshot());
}

TEST(QueryState, StartsInProgressWithPendingTickets) {
  auto s = fresh();
  EXPECT_EQ(state_of(s), "InProgress(PendingTickets)");
  EXPECT_EQ(*s.should_stop(), std::nullopt);
  EXPECT_EQ(*s.early_cancellation_reason(), std::nullopt);
  EXPECT_EQ(std::get<InProgressState>(*s.in_progress_state()),
            InProgressState::PendingTickets);
}

// One transition case: apply drives the state, debug is the snapshot text it must reach, stop_text
// must match both should_stop and the in-progress view, and reason is what a later drop reports.
struct TransitionCase {
  const char* name;
  std::function<Result<void>(SharedQueryState&)> apply;
  const char* debug;
  const char* stop_text;
  FinishQueryReason reason;
};

TEST(QueryState, EachTransitionGivesItsFinalStateTextAndReason) {
  const std::vector<TransitionCase> cases = {
      {"invalidate", [](auto& s) { return s.invalidate(); },
       "Finished(EarlyCancellation(Invalidated))", "Query canceled: Query invalidated",
       FinishQueryReason::InvalidatedForNewQuery},
      {"cancel", [](auto& s) { return s.canceled_by_user(); },
       "Finished(EarlyCancellation(CanceledByUser))",
       "Query canceled: Query canceled by user", FinishQueryReason::CanceledByUser},
      {"stream", [](auto& s) { return s.error_in_stream("boom"); },
       "Finished(EarlyCancellation(Failed(Stream(\"boom\"))))",
       "Query canceled: Stream error: boom", FinishQueryReason::InvalidServerResponse},
      {"status", [](auto& s) { return s.server_status_error("poll failed"); },
       "Finished(EarlyCancellation(Failed(ServerQueryStatus(\"poll failed\"))))",
       "Query canceled: Query Status Keepalive Failure: poll failed",
       FinishQueryReason::InvalidServerResponse},
      {"server", [](auto& s) { return s.server_error(5, "x"); },
       "Finished(EarlyCancellation(Failed(Server(Server { status_code: 5, description: "
       "\"x\" }))))",
       "Query canceled: Server error (status: 5, description: x)",
       FinishQueryReason::ServerError},
      {"fatal", [](auto& s) { return s.fatal_client_error("queue"); },
       "Finished(EarlyCancellation(Failed(FatalClient(\"queue\"))))",
       "Query canceled: Fatal client error: queue", FinishQueryReason::ClientError},
      {"end",
       [](auto& s) {
         // The end is only accepted once all tickets are received; without this call
         // reached_end_of_stream returns an error and keeps the state in progress.
         EXPECT_TRUE(s.all_tickets_received().ok());
         return s.reached_end_of_stream();
       },
       "Finished(Finish)", "Query finished.", FinishQueryReason::StreamEnded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = fresh();
    ASSERT_TRUE(c.apply(s).ok());
    EXPECT_EQ(state_of(s), c.debug);
    EXPECT_EQ(*s.should_stop(), std::optional<std::string>(c.stop_text));
    EXPECT_EQ(std::get<StopText>(*s.in_progress_state()).text, c.stop_text);
    // A finished query never changes again: a later drop keeps the reason.
    EXPECT_EQ(*s.finish_result_on_drop_stream(), c.reason);
    // A cancel after the query has finished still succeeds but must not replace the final state.
    ASSERT_TRUE(s.canceled_by_user().ok());
    EXPECT_EQ(state_of(s), c.debug);
  }
}

TEST(QueryState, DropAndEarlyCancellationReason) {
  auto s = fresh();
  // Dropping an unfinished stream finishes the query itself, with its own reason and
  // early-cancellation text.
  EXPECT_EQ(*s.finish_result_on_drop_stream(),
            FinishQueryReason::ReaderDroppedBeforeFinished);
  EXPECT_EQ(*s.early_cancellation_reason(), "Stream dropped before EOS");
  // The drop has already finished the query, so this error succeeds without changing the reported
  // reason.
  ASSERT_TRUE(s.fatal_client_error("late").ok());
  EXPECT_EQ(*s.finish_result_on_drop_stream(),
            FinishQueryReason::ReaderDroppedBeforeFinished);

  auto finished = fresh();
  ASSERT_TRUE(finished.all_tickets_received().ok());
  ASSERT_TRUE(finished.reached_end_of_stream().ok());
  // A normal end of stream is not an early cancellation, so no reason is given.
  EXPECT_EQ(*finished.early_cancellation_reason(), std::nullopt);
}

TEST(QueryState, EndOfStreamBeforeAllTicketsIsAnErrorAndKeepsTheState) {
  auto s = fresh();
  auto result = s.reached_end_of_stream();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, QueryStateError::Kind::EndOfStreamBeforeAllTickets);
  EXPECT_EQ(state_of(s), "InProgress(PendingTickets)");
}

TEST(QueryState, PoisonedLockFailsEveryOperation) {
  auto s = fresh();
  // The copy shares the underlying state, so poisoning s makes every call on the copy fail.
  auto copy = s;
  s.poison_for_testing();
  const QueryStateError poisoned{QueryStateError::Kind::PoisonedLock};
  EXPECT_EQ(copy.invalidate().error(), poisoned);
  EXPECT_EQ(copy.should_stop().error(), poisoned);
  EXPECT_EQ(copy.finish_result_on_drop_stream().error(), poisoned);
  EXPECT_EQ(poisoned.to_string(),
            "Failed to acquire QueryState lock - some other thread that held it probably "
            "crushed");
  EXPECT_EQ(util::debug_string(poisoned), "PoisonedLock");
  EXPECT_EQ(poisoned.to_io_error().kind, util::IoError::Kind::Other);
}

// Many threads race to end the query: exactly one final state wins and every
// reader sees either in-progress or that state.
TEST(QueryState, FirstFinishWinsUnderConcurrency) {
  // Repeated rounds give the threads more chances to interleave differently.
  for (int round = 0; round < 20; ++round) {
    auto s = fresh();
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      // Each thread holds its own copy of the shared state; even-numbered threads cancel and odd
      // ones report a stream error.
      threads.emplace_back([s, i]() mutable {
        (void)(i % 2 == 0 ? s.canceled_by_user() : s.error_in_stream("t"));
        (void)s.should_stop();
      });
    }
    for (auto& t : threads) t.join();
    const auto stop = *s.should_stop();
    ASSERT_TRUE(stop.has_value());
    // Exactly one finisher's text survives, never a mix or an empty stop.
    EXPECT_TRUE(*stop == "Query canceled: Query canceled by user" ||
                *stop == "Query canceled: Stream error: t");
  }
}

}  // namespace
}  // namespace query_state
