// The driver's own threads, through the function table against the server
// emulator: however many ends a server that holds them leaves to the
// background, a database runs a few threads for them and queues, then drops
// (logged, left for the server to expire), the rest; start requests never wait
// behind the ends; the release of a database returns within its bound; and no
// driver code runs once a host has unloaded the library.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "logging/subscriber.h"
#include "src/adbc/background_ends.h"
#include "src/adbc/bounds.h"
#include "src/named_thread.h"
#include "src/task_pool.h"
#include "tests/adbc/c_api.h"
#include "tests/support/emulator.h"
#include "tests/support/emulator_suite.h"
#include "tests/support/process_counts.h"
#include "tests/support/prompt.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using adbc::background_ends::BackgroundEnds;
using adbc::testing::CApi;
using nlohmann::json;
using test_support::eventually;
using test_support::kPrompt;
using test_support::thread_count;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

constexpr const char* kInsert = "INSERT INTO \"bucket/s\".t VALUES (4), (5), (6)";
// The case that showed a thread per end: a host committing on and on to a
// server that refuses the commits and holds every rollback.
constexpr int kRefusedInserts = 100;
// The threads a database may add while its ends and start requests are held.
constexpr size_t kDriverThreadBound =
    BackgroundEnds::kEndThreads + BackgroundEnds::kOpeningThreads;
// A database's release waits 5 s for its ends, then gives them up and waits a
// second for them to stop; the rest is slack for a loaded machine.
constexpr auto kReleaseBound = 5s + 1s + 2s;
// How long a host that unloaded the library lives on while the server answers
// again: whatever the driver left running has met its end by then.
constexpr auto kSurvival = 20s;

const test_support::Emulator& emu() { return test_support::EmulatorSuite::emu(); }

// Waits (at most 20 s) until the server has seen `n` requests of `kind`.
bool wait_for_requests(const std::string& kind, size_t n) {
  return eventually([&] { return emu().requests(kind).size() >= n; }, 20s);
}

// A transaction id of the server's JSON, in decimal.
std::string id_text(const json& id) {
  return id.is_string() ? id.get<std::string>() : id.dump();
}

std::set<std::string> open_transactions() {
  std::set<std::string> ids;
  const json state = emu().control_json("GET", "/state");
  for (const json& id : state["transactions"]) ids.insert(id_text(id));
  return ids;
}

// The transaction that the `index`th start-transaction request started.
std::string started_transaction(size_t index) {
  std::string id;
  EXPECT_TRUE(eventually([&] {
    const json started = emu().requests("start-transaction");
    if (index >= started.size() || !started[index].contains("txid")) return false;
    id = id_text(started[index]["txid"]);
    return true;
  }));
  return id;
}

// The transactions (their ids in decimal) whose rollback the log `lines` name;
// the log shows an id as "TxId(0x3f2)".
std::set<std::string> rollbacks_named_in(const std::vector<std::string>& lines) {
  static const std::regex kRollback(R"(roll back transaction TxId\(0x([0-9a-f]+)\))");
  std::set<std::string> ids;
  for (const std::string& line : lines) {
    std::smatch match;
    if (std::regex_search(line, match, kRollback)) {
      ids.insert(std::to_string(std::stoull(match[1].str(), nullptr, 16)));
    }
  }
  return ids;
}

// The driver's WARN lines so far that hold `text`.
std::vector<std::string> warnings_with(const std::string& text) {
  EXPECT_TRUE(logging::flush(10s));
  std::ifstream file(test_support::LoggedEmulatorSuite::log_dir() / "verodo_driver.log");
  std::vector<std::string> found;
  for (std::string line; std::getline(file, line);) {
    if (line.find("WARN") != std::string::npos && line.find(text) != std::string::npos) {
      found.push_back(line);
    }
  }
  return found;
}

constexpr const char* kDroppedEnd = "Dropped an end";
constexpr const char* kStartLeftToExpire = "Gave up a start request at the cancel";

// ---- the pool under the ends ----

using task_pool::Submitted;

// Tasks that wait until they are let go (also when a failed check ends the test
// first), counting those that ran.
class HeldTasks {
 public:
  ~HeldTasks() { let_go(); }
  void let_go() { state_->go = true; }
  int ran() const { return state_->ran; }
  std::function<void()> task() const {
    return [state = state_] {
      while (!state->go) std::this_thread::sleep_for(1ms);
      ++state->ran;
    };
  }

 private:
  struct State {
    std::atomic<bool> go{false};
    std::atomic<int> ran{0};
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Two threads and a queue of two: two tasks run, two wait, the next is refused,
// and every accepted task runs; a stopped pool refuses.
TEST(TaskPool, RunsAtMostItsThreadsAndQueuesAtMostItsLimit) {
  // A sanitizer's runtime starts a thread of its own with the first one.
  std::thread([] {}).join();
  const size_t before = thread_count();
  task_pool::TaskPool pool("bounded-pool", {.threads = 2, .queued = 2}, 10s, 5s);
  HeldTasks held;
  for (Submitted expected : {Submitted::Taken, Submitted::Taken, Submitted::Queued,
                             Submitted::Queued, Submitted::Full}) {
    EXPECT_EQ(pool.submit(held.task()), expected);
  }
  EXPECT_LE(thread_count(), before + 2);
  held.let_go();
  EXPECT_TRUE(eventually([&] { return held.ran() == 4; }));
  pool.stop(Clock::now() + 5s);
  EXPECT_EQ(pool.submit(held.task()), Submitted::Stopped);
  EXPECT_LE(test_support::settled_thread_count(before), before);
}

// A thread that cannot be started leaves the task to the pool's running thread,
// through the queue; with no thread at all the task is refused.
TEST(TaskPool, ATaskWithoutANewThreadWaitsForOneOfThePool) {
  task_pool::TaskPool pool("spawn-fails", {.threads = 2, .queued = 1}, 10s, 5s);
  HeldTasks held;
  EXPECT_EQ(pool.submit(held.task()), Submitted::Taken);
  named_thread::testing::fail_spawns_starting_with("spawn-fails");
  EXPECT_EQ(pool.submit(held.task()), Submitted::Queued);
  EXPECT_EQ(pool.submit(held.task()), Submitted::Full);
  EXPECT_EQ(task_pool::TaskPool("spawn-fails", {.threads = 2, .queued = 1}, 10s, 5s)
                .submit(held.task()),
            Submitted::NoThread);
  named_thread::testing::fail_spawns_starting_with("");
  held.let_go();
  EXPECT_TRUE(eventually([&] { return held.ran() == 2; }));
}

// ---- through the function table ----

class DriverThreadsTest : public test_support::LoggedEmulatorSuite {
 protected:
  void SetUp() override {
    emu().reset();
    ASSERT_EQ(api.init_database(db, {{"zerv.db.endpoint", emu().endpoint()},
                                     {"zerv.db.access_key", "test-access-key"},
                                     {"zerv.db.secret_key", "test-secret-key"},
                                     {"zerv.db.retry.max_attempts", "0"}})
                  .status,
              ADBC_STATUS_OK);
    ASSERT_EQ(api.init_connection(conn, db).status, ADBC_STATUS_OK);
    ASSERT_EQ(api.run(api->StatementNew, &conn, &stmt).status, ADBC_STATUS_OK);
    emu().control_json("POST", "/schemas", {{"name", "bucket/s"}});
    emu().sql("CREATE TABLE \"bucket/s\".t (a BIGINT)");
  }
  void TearDown() override {
    release_all();
    emu().control("DELETE", "/faults");
  }

  void release_all() {
    if (stmt.private_data != nullptr) api.run(api->StatementRelease, &stmt);
    if (conn.private_data != nullptr) api.run(api->ConnectionRelease, &conn);
    if (db.private_data != nullptr) api.run(api->DatabaseRelease, &db);
  }

  AdbcStatusCode insert() {
    EXPECT_EQ(api.run(api->StatementSetSqlQuery, &stmt, kInsert).status, ADBC_STATUS_OK);
    int64_t rows = 0;
    const auto o = api.run(api->StatementExecuteQuery, &stmt, nullptr, &rows);
    return o.status;
  }

  // An insert cancelled from another thread once `ready` holds; checks that it
  // returned promptly after the cancel.
  AdbcStatusCode cancelled_insert(const std::function<void()>& ready) {
    std::atomic<Clock::rep> canceled_at{0};
    std::thread canceller([&] {
      ready();
      canceled_at = Clock::now().time_since_epoch().count();
      api->StatementCancel(&stmt, nullptr);
    });
    const AdbcStatusCode status = insert();
    const auto returned = Clock::now();
    canceller.join();
    EXPECT_LT(returned - Clock::time_point(Clock::duration(canceled_at.load())), kPrompt);
    return status;
  }

  // The server refuses every commit and holds every rollback.
  static void refuse_commits_and_hold_rollbacks() {
    emu().add_fault(
        {{"kind", "commit"}, {"action", "error"}, {"status", 500}, {"times", nullptr}});
    emu().add_fault({{"kind", "rollback"}, {"action", "hold"}, {"times", nullptr}});
  }

  CApi api;
  AdbcDatabase db{};
  AdbcConnection conn{};
  AdbcStatement stmt{};
};

// Each refused commit leaves a rollback to the background, and the server holds
// them all: the driver's threads stay within a few of the settled count, and the
// database's release still returns within its bound, leaving no thread behind.
TEST_F(DriverThreadsTest, EndsHeldByTheServerKeepTheThreadsBounded) {
  ASSERT_EQ(insert(), ADBC_STATUS_OK);  // the threads of a database at work
  const size_t baseline = thread_count();
  refuse_commits_and_hold_rollbacks();
  size_t peak = 0;
  for (int i = 0; i < kRefusedInserts; ++i) {
    ASSERT_EQ(insert(), ADBC_STATUS_INTERNAL);
    peak = std::max(peak, thread_count());
  }
  ASSERT_TRUE(wait_for_requests("rollback", BackgroundEnds::kEndThreads));
  peak = std::max(peak, thread_count());
  EXPECT_LE(peak, baseline + kDriverThreadBound) << "settled at " << baseline;
  std::cout << "threads: " << baseline << " settled, " << peak << " at most with "
            << kRefusedInserts << " ends held" << std::endl;

  const auto start = Clock::now();
  release_all();
  EXPECT_LT(Clock::now() - start, kReleaseBound);
  EXPECT_LE(test_support::settled_thread_count(baseline), baseline);
}

// Ends that find every thread held and the queue full are dropped: each is
// logged at WARN with its transaction, whose end is left to the server. None of
// those that found room is dropped: they run once the server answers.
TEST_F(DriverThreadsTest, EndsBeyondTheQueueAreLoggedAndLeftToTheServer) {
  constexpr size_t kFitting = BackgroundEnds::kEndThreads + BackgroundEnds::kQueuedEnds;
  // A slow run, in which held ends reach their bound and free their threads
  // before the queue is full, needs a few more ends to fill it again.
  constexpr size_t kMostBeyond = 64;
  refuse_commits_and_hold_rollbacks();
  for (size_t i = 0; i < kFitting; ++i) ASSERT_EQ(insert(), ADBC_STATUS_INTERNAL);
  std::set<std::string> dropped;
  size_t inserted = kFitting;
  while (dropped.empty() && inserted < kFitting + kMostBeyond) {
    ASSERT_EQ(insert(), ADBC_STATUS_INTERNAL);
    ++inserted;
    dropped = rollbacks_named_in(warnings_with(kDroppedEnd));
  }
  ASSERT_FALSE(dropped.empty()) << "no end dropped after " << inserted << " refused commits";

  std::set<std::string> beyond;
  for (size_t i = kFitting; i < inserted; ++i) beyond.insert(started_transaction(i));
  EXPECT_TRUE(std::includes(beyond.begin(), beyond.end(), dropped.begin(), dropped.end()))
      << ::testing::PrintToString(dropped)
      << " dropped, beyond the queue: " << ::testing::PrintToString(beyond);

  emu().control("DELETE",
                "/faults");  // the held rollbacks answer, the queued ones follow
  EXPECT_TRUE(eventually([&] { return open_transactions() == dropped; }, 30s))
      << ::testing::PrintToString(open_transactions())
      << " open, dropped: " << ::testing::PrintToString(dropped);
}

// Start requests have threads of their own: a cancel gives up the wait for a
// held start at once, while all the ends' threads are held too. With every one
// of those threads waiting for a held reply, the next start runs on the host's
// thread, where the cancel gives it up: what it started is logged and left to
// the server. A start whose reply comes after its cancel hands what it opened to
// the ends and frees its thread.
TEST_F(DriverThreadsTest, StartRequestsNeverWaitBehindTheEnds) {
  ASSERT_EQ(insert(), ADBC_STATUS_OK);
  const size_t baseline = thread_count();
  size_t starts = emu().requests("start-transaction").size();
  refuse_commits_and_hold_rollbacks();
  for (size_t i = 0; i < BackgroundEnds::kEndThreads; ++i) {
    ASSERT_EQ(insert(), ADBC_STATUS_INTERNAL);
  }
  starts += BackgroundEnds::kEndThreads;
  ASSERT_TRUE(wait_for_requests("rollback", BackgroundEnds::kEndThreads));

  const auto held_start_cancelled = [&] {
    emu().add_fault({{"kind", "start-transaction"}, {"action", "hold"}});
    ++starts;
    return cancelled_insert([&] { wait_for_requests("start-transaction", starts); });
  };
  for (size_t i = 0; i <= BackgroundEnds::kOpeningThreads; ++i) {
    SCOPED_TRACE("held start " + std::to_string(i));
    EXPECT_EQ(held_start_cancelled(), ADBC_STATUS_CANCELLED);
    EXPECT_LE(thread_count(), baseline + kDriverThreadBound);
  }
  const std::string left_to_server = started_transaction(starts - 1);
  const auto on_callers_thread = warnings_with(kStartLeftToExpire);
  ASSERT_EQ(on_callers_thread.size(), 1u);
  EXPECT_THAT(on_callers_thread[0], HasSubstr("start transaction"));

  // The held replies go out: the threads of the starts hand the rollbacks of
  // their transactions to the ends (where the server holds them again), and the
  // next start has a thread of its own again.
  emu().control("POST", "/release");
  ASSERT_TRUE(wait_for_requests(
      "rollback", BackgroundEnds::kEndThreads + BackgroundEnds::kOpeningThreads));
  EXPECT_EQ(held_start_cancelled(), ADBC_STATUS_CANCELLED);
  EXPECT_EQ(warnings_with(kStartLeftToExpire).size(), 1u);

  emu().control("DELETE", "/faults");
  EXPECT_TRUE(eventually([&] { return open_transactions() == std::set{left_to_server}; },
                         adbc::bounds::kBackgroundBound))
      << left_to_server
      << " left, open: " << ::testing::PrintToString(open_transactions());
}

// ---- a host that unloads the library ----

// A child process with its standard input and output on pipes to this one.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (input_ >= 0) ::close(input_);
    if (output_ >= 0) ::close(output_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }

  // The next line of its output; empty when none came within `limit`.
  std::string read_line(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    std::string line;
    for (char c = 0; Clock::now() < deadline;) {
      pollfd p{output_, POLLIN, 0};
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      if (::read(output_, &c, 1) != 1) return {};
      if (c == '\n') return line;
      line.push_back(c);
    }
    return {};
  }
  void write_line(const std::string& line) {
    const std::string text = line + "\n";
    EXPECT_EQ(::write(input_, text.data(), text.size()),
              static_cast<ssize_t>(text.size()));
  }
  // How it ended: "exited N" or "killed by signal N"; empty while it runs after
  // `limit`.
  std::string wait(std::chrono::milliseconds limit) {
    std::string ended;
    eventually(
        [&] {
          int status = 0;
          if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
          pid_ = -1;
          ended = WIFEXITED(status)
                      ? "exited " + std::to_string(WEXITSTATUS(status))
                      : "killed by signal " + std::to_string(WTERMSIG(status));
          return true;
        },
        limit);
    return ended;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
};

// The server stopped (its process) resumes when this goes, whatever failed.
class StoppedServer {
 public:
  StoppedServer() { ::kill(emu().pid(), SIGSTOP); }
  ~StoppedServer() { resume(); }
  StoppedServer(const StoppedServer&) = delete;
  StoppedServer& operator=(const StoppedServer&) = delete;
  void resume() { ::kill(emu().pid(), SIGCONT); }
};

// A host loads the library, leaves an end to a driver thread (the server holds
// it, then stops answering), releases everything, unloads the library and lives
// on while the server answers again: no driver code runs in unmapped memory.
TEST_F(DriverThreadsTest, NoDriverCodeRunsOnceAHostHasUnloadedTheLibrary) {
  refuse_commits_and_hold_rollbacks();
  Child host({VERODO_UNLOAD_HOST, VERODO_DRIVER_LIBRARY, emu().endpoint(),
              std::to_string(std::chrono::milliseconds(kSurvival).count())});
  ASSERT_TRUE(host.started());
  ASSERT_EQ(host.read_line(60s), "busy");
  ASSERT_TRUE(wait_for_requests("rollback", 1));
  {
    StoppedServer stopped;
    host.write_line("release");
    EXPECT_EQ(host.read_line(kReleaseBound + 30s), "unloaded");
    stopped.resume();
    emu().control("POST", "/release");
  }
  EXPECT_EQ(host.wait(kSurvival + 30s), "exited 0");
}

}  // namespace
