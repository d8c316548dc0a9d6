// A host's timer cancels a statement while another thread releases it: the
// release frees the statement only after a cancel that got in first has
// returned, a cancel that comes after it finds the handle released, and a
// release freeing its statement holds up no cancel of another statement.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <utility>

#include "tests/capi/table_fixture.h"

namespace capi::testing {
namespace {

using namespace std::chrono_literals;

class CancelReleaseTest : public TableTest {
 protected:
  void SetUp() override {
    TableTest::SetUp();
    FakeConnection::racing_statements = true;
    RacingStatement::destroyed_while_canceled = false;
  }
  void TearDown() override {
    RacingStatement::on_destroy = nullptr;
    TableTest::TearDown();
  }

  // StatementCancel from this thread, with its own error.
  std::pair<AdbcStatusCode, std::string> cancel(AdbcStatement* handle) {
    ErrorBox own;
    const AdbcStatusCode status = driver.StatementCancel(handle, own.get());
    return {status, own.message()};
  }
};

TEST_F(CancelReleaseTest, CancelAndReleaseStartedTogether) {
  new_statement();
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (statement.private_data == nullptr) {
      ASSERT_EQ(driver.StatementNew(&connection, &statement, error.get()),
                ADBC_STATUS_OK);
    }
    std::latch start(2);
    std::pair<AdbcStatusCode, std::string> canceled;
    std::thread canceller([&] {
      start.arrive_and_wait();
      canceled = cancel(&statement);
    });
    start.arrive_and_wait();
    ErrorBox own;
    EXPECT_EQ(driver.StatementRelease(&statement, own.get()), ADBC_STATUS_OK);
    canceller.join();
    if (canceled.first != ADBC_STATUS_OK) {
      EXPECT_EQ(canceled.first, ADBC_STATUS_INVALID_STATE);
      EXPECT_EQ(canceled.second, "Statement not created or already released");
    }
    ASSERT_FALSE(RacingStatement::destroyed_while_canceled)
        << "the release freed the statement under a cancel";
  }
}

// Freeing a statement may wait for the network: a cancel of another statement
// meanwhile goes through at once.
TEST_F(CancelReleaseTest, AReleaseHoldsUpNoCancelOfAnotherStatement) {
  new_statement();
  AdbcStatement other{};
  ASSERT_EQ(driver.StatementNew(&connection, &other, error.get()), ADBC_STATUS_OK);
  std::promise<void> freeing;
  std::promise<void> other_canceled;
  bool cancel_went_through = false;
  // Waits for the other cancel, but not forever, so that a release holding the
  // cancel up fails the test instead of hanging it.
  RacingStatement::on_destroy = [&, done = other_canceled.get_future().share()] {
    freeing.set_value();
    cancel_went_through = done.wait_for(10s) == std::future_status::ready;
  };
  std::thread releaser([&] {
    ErrorBox own;
    EXPECT_EQ(driver.StatementRelease(&statement, own.get()), ADBC_STATUS_OK);
  });
  freeing.get_future().wait();
  EXPECT_EQ(cancel(&other).first, ADBC_STATUS_OK);
  other_canceled.set_value();
  releaser.join();
  EXPECT_TRUE(cancel_went_through);
  RacingStatement::on_destroy = nullptr;
  EXPECT_EQ(driver.StatementRelease(&other, error.get()), ADBC_STATUS_OK);
}

}  // namespace
}  // namespace capi::testing
