// Streams released before their end, many times over on one database: each
// leaves its fetcher and keepalive threads to stop on their own, and the
// database must join them as they end, not only when it goes. Otherwise every
// ended thread keeps its stack mapped and a long-lived database runs out of
// address space.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "tests/adbc/c_api.h"
#include "tests/support/emulator_suite.h"
#include "tests/support/process_counts.h"

namespace {

using adbc::testing::CApi;

// A result of several chunks over several tickets, so that a stream read for
// one batch has fetchers still at work.
constexpr const char* kLongQuery = "SELECT i FROM range(20000) t(i)";

// Instrumented threads start slowly: fewer rounds keep the run short there. Every
// round would leave three stacks or more behind if ended threads were not joined.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kRounds = 80;
#else
constexpr int kRounds = 300;
#endif
constexpr int kWarmUpRounds = 20;

// What an ended but unjoined thread keeps: its stack. Counting the mappings shaped
// like thread stacks, rather than all mappings or the address space, separates such
// a leak from the allocator's own growth, which under the sanitizers goes on for
// hundreds of rounds as their quarantine fills and differs from machine to machine,
// but never maps a stack-sized region right above a guard page. Joined threads
// leave no more stacks than the C library keeps cached for reuse, and the last
// reaper's, which ends on its own and is joined when the next one starts.
struct Footprint {
  size_t threads = 0;
  size_t thread_stacks = 0;

  static Footprint now() {
    return {test_support::thread_count(), test_support::thread_stack_count()};
  }
  bool within_tolerance_of(const Footprint& base) const {
    const size_t stacks_kept = test_support::cached_thread_stack_limit() + 1;
    return threads <= base.threads + 1 &&
           thread_stacks <= base.thread_stacks + stacks_kept;
  }
};

std::ostream& operator<<(std::ostream& out, const Footprint& f) {
  return out << f.threads << " threads, " << f.thread_stacks << " thread stacks";
}

class EarlyReleaseTest : public test_support::LoggedEmulatorSuite {
 protected:
  void SetUp() override {
    emu().reset();
    emu().configure(
        {{"rowsPerBatch", 500}, {"ticketsPerQuery", 3}, {"batchesPerChunk", 2}});
    ASSERT_EQ(api.init_database(db, database_options()).status, ADBC_STATUS_OK);
    ASSERT_EQ(api.init_connection(conn, db).status, ADBC_STATUS_OK);
    ASSERT_EQ(api.run(api->StatementNew, &conn, &stmt).status, ADBC_STATUS_OK);
    ASSERT_EQ(api.run(api->StatementSetSqlQuery, &stmt, kLongQuery).status,
              ADBC_STATUS_OK);
  }
  void TearDown() override {
    if (stmt.private_data != nullptr) api.run(api->StatementRelease, &stmt);
    if (conn.private_data != nullptr) api.run(api->ConnectionRelease, &conn);
    if (db.private_data != nullptr) api.run(api->DatabaseRelease, &db);
  }

  // Executes, reads one batch and releases the stream, after a cancel every
  // other round.
  void release_early(int round) {
    ArrowArrayStream stream{};
    int64_t rows = 0;
    auto o = api.run(api->StatementExecuteQuery, &stmt, &stream, &rows);
    ASSERT_EQ(o.status, ADBC_STATUS_OK) << o.message;
    ArrowArray batch{};
    EXPECT_EQ(stream.get_next(&stream, &batch), 0) << stream.get_last_error(&stream);
    ASSERT_NE(batch.release, nullptr);
    batch.release(&batch);
    if (round % 2 == 1) {
      EXPECT_EQ(api.run(api->StatementCancel, &stmt).status, ADBC_STATUS_OK);
    }
    stream.release(&stream);
  }

  CApi api;
  AdbcDatabase db{};
  AdbcConnection conn{};
  AdbcStatement stmt{};
};

TEST_F(EarlyReleaseTest, ManyEarlyReleasesLeaveNoThreadStacksBehind) {
  for (int round = 0; round < kWarmUpRounds; ++round) {
    ASSERT_NO_FATAL_FAILURE(release_early(round));
  }
  // The threads of the warm-up's queries have ended, and the reaper that joined
  // them has ended too.
  ASSERT_TRUE(test_support::eventually([] {
    for (const std::string& name : test_support::thread_names()) {
      if (name.starts_with("fetcher-thread") || name.starts_with("keepalive-thr") ||
          name.starts_with("thread-reaper")) {
        return false;
      }
    }
    return true;
  })) << "the warm-up's threads did not end";
  const Footprint base = Footprint::now();
  // The database's threads ran on such stacks: if none is seen, stacks look different
  // here and the comparison below would prove nothing.
  ASSERT_GT(base.thread_stacks, 0u) << "no thread stack recognised in /proc/self/maps";

  for (int round = 0; round < kRounds; ++round) {
    ASSERT_NO_FATAL_FAILURE(release_early(round));
  }
  Footprint after = Footprint::now();
  test_support::eventually([&] {
    after = Footprint::now();
    return after.within_tolerance_of(base);
  });
  EXPECT_TRUE(after.within_tolerance_of(base))
      << "after " << kRounds << " early releases: " << after << "; before: " << base;
}

}  // namespace
