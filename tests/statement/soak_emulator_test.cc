// A randomized soak through the function table against the server emulator:
// thousands of operations of every kind (inserts, streamed and collected
// queries, ingestion, manual transactions) on a succession of databases and
// connections, with cancels from another thread, early releases, faults on the
// server's requests and short stops of the server's process. It checks from
// outside what no single case can show:
//   1. once a database is released, nothing the driver started stays open on
//      the server (a transaction or query whose start reply the network lost
//      apart: the driver never learnt of it; and a transaction the server said
//      was gone);
//   2. the table holds exactly the rows the host was told were committed;
//   3. every call returns in time, a cancelled one within about a second;
//   4. a connection works again after every failure.
// The seed is printed first; VERODO_SOAK_SEED replays a run (scripts/test sets
// one) and VERODO_SOAK_OPERATIONS sets its length. A replay plans the same
// operations; how each ends may still differ with the machine's timing.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "columnar/builder.h"
#include "columnar/c_data.h"
#include "tests/adbc/c_api.h"
#include "tests/support/emulator.h"
#include "tests/support/emulator_suite.h"
#include "tests/support/prompt.h"
#include "tests/support/server_leftovers.h"

namespace {

using namespace std::chrono_literals;
using adbc::testing::CApi;
using nlohmann::json;
using test_support::kPrompt;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using WallClock = std::chrono::system_clock;

// Instrumented builds run fewer operations in the same time.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kDefaultOperations = 450;
#else
constexpr int kDefaultOperations = 1500;
#endif
// Any host call, with the delays, holds (each up to 3 s) and stops it may meet
// on its way; a release, which waits only a few seconds for the server, less.
constexpr auto kCallBound = 30s;
constexpr auto kReleaseBound = 10s;
// An operation stuck this long has hung: the run stops there and says where.
constexpr auto kHangBound = 90s;
// No new database is begun past this, so that a loaded machine stays within
// the test runner's limit.
constexpr auto kTimeBudget = 240s;
constexpr int kOperationsPerDatabase = 150;

// How often each disturbance comes.
constexpr double kFaultChance = 0.35;
constexpr double kCancelChance = 0.25;
// A cancel is most telling while the server holds a reply or is stopped.
constexpr double kCancelWhileStuckChance = 0.6;
constexpr double kStopChance = 0.02;
constexpr double kFreshStatementChance = 0.3;
constexpr double kFaultOutlivesChance = 0.5;  // an unmet fault waits for later requests
constexpr double kManualChance = 0.3;
constexpr double kReconnectChance = 0.03;
constexpr double kCommitChance = 0.6;

constexpr const char* kUnknownText = "outcome of the commit is unknown";
// Operation `id` writes the values id * kIdStride + 0, 1, ...: each row names its
// operation, so the table can be checked row by row against what the host heard.
constexpr int64_t kIdStride = 10;
// The probes that follow failures count from here: which operations fail may
// depend on timing, and a replayed seed gives its planned operations the same ids.
constexpr int64_t kFirstProbeId = 1'000'000'000;
constexpr int64_t kSelectRows = 3000;

const test_support::Emulator& emu() { return test_support::EmulatorSuite::emu(); }

struct RunConfig {
  uint64_t seed;
  int operations;
};

RunConfig run_config() {
  std::random_device entropy;
  RunConfig config{(uint64_t{entropy()} << 32) | entropy(), kDefaultOperations};
  if (const char* seed = std::getenv("VERODO_SOAK_SEED")) config.seed = std::stoull(seed);
  if (const char* n = std::getenv("VERODO_SOAK_OPERATIONS"))
    config.operations = std::stoi(n);
  return config;
}

class Dice {
 public:
  explicit Dice(uint64_t seed) : engine_(seed) {}
  bool chance(double p) { return std::bernoulli_distribution(p)(engine_); }
  int between(int lo, int hi) {
    return std::uniform_int_distribution<int>(lo, hi)(engine_);
  }
  milliseconds ms(int lo, int hi) { return milliseconds(between(lo, hi)); }
  template <class T, size_t N>
  const T& pick(const T (&table)[N]) {
    return table[between(0, static_cast<int>(N) - 1)];
  }
  template <class T, size_t N>
  const T& pick_weighted(const T (&table)[N]) {
    int total = 0;
    for (const T& entry : table) total += entry.weight;
    int roll = between(1, total);
    for (const T& entry : table) {
      if ((roll -= entry.weight) <= 0) return entry;
    }
    return table[N - 1];
  }
  uint64_t seed() { return engine_(); }

 private:
  std::mt19937_64 engine_;
};

// What a host call said: an ADBC status, or a stream call's errno; 0 is success.
struct Told {
  int code = 0;
  std::string message;

  bool ok() const { return code == 0; }
  bool outcome_unknown() const {
    return (code == ADBC_STATUS_IO || code == EIO) &&
           message.find(kUnknownText) != std::string::npos;
  }
};

Told told(const adbc::testing::Outcome& o) { return {o.status, o.message}; }

// ---- what each operation does ------------------------------------------------

struct Call {
  const char* name;
  Clock::time_point start, end;
};

struct OperationKind;

// One operation: what was planned for it, and what happened.
struct Operation {
  int64_t id = 0;
  const OperationKind* kind = nullptr;
  int connection = 0;
  bool manual = false;
  bool fresh_statement = false;
  json fault;  // null: none
  std::optional<milliseconds> cancel_after;
  std::optional<std::pair<milliseconds, milliseconds>> stop;  // after, for how long

  std::vector<Call> calls;
  std::optional<Clock::time_point> canceled_at;  // when the accepted cancel began
  Clock::duration cancel_took{};
  std::optional<int64_t> rows_short;  // of a read reported complete
  Told told;
  WallClock::time_point began, ended;

  std::string describe() const;
};

Clock::duration bound_of(std::string_view call) {
  return call.ends_with("Release") || call.ends_with("release") ? kReleaseBound
                                                                : kCallBound;
}

// Runs one host call of `op`, keeping its start and end.
template <class F>
auto timed(Operation& op, const char* name, F&& call) {
  const auto start = Clock::now();
  auto result = call();
  op.calls.push_back({name, start, Clock::now()});
  return result;
}

// A connection as the host holds it, with the statement it keeps between
// operations and, in manual mode, the writes of its open transaction.
struct Conn {
  struct Pending {
    int64_t id;
    int rows;
    bool ok;
    std::string told;
  };
  int number = 0;
  bool manual = false;
  AdbcConnection conn{};
  AdbcStatement stmt{};
  bool stmt_ingests = false;
  std::vector<Pending> pending;
  int operations_left = 0;  // manual: before the transaction ends
};

std::string insert_sql(int64_t id) {
  return "INSERT INTO \"bucket/s\".t VALUES (" + std::to_string(id * kIdStride) + "), (" +
         std::to_string(id * kIdStride + 1) + ")";
}

std::string select_sql(int64_t id) {
  return "SELECT i, " + std::to_string(id) + " AS op FROM range(" +
         std::to_string(kSelectRows) + ") t(i)";
}

// Rows id*10+0, +1 and +2 for "bucket/s".t in two batches, so that an ingestion
// sends more than one payload.
ArrowArrayStream rows_of(int64_t id) {
  auto schema = columnar::schema({columnar::field("a", columnar::int64())});
  std::vector<columnar::RecordBatch> batches;
  for (const std::vector<int64_t>& offsets : {std::vector<int64_t>{0, 1}, {2}}) {
    columnar::Int64Builder values;
    for (int64_t k : offsets) EXPECT_TRUE(values.append(id * kIdStride + k).ok());
    auto batch = columnar::RecordBatch::make(schema, {*values.finish()});
    EXPECT_TRUE(batch.ok());
    batches.push_back(*batch);
  }
  ArrowArrayStream stream{};
  columnar::export_reader(
      std::make_unique<columnar::InMemoryReader>(schema, std::move(batches)), &stream);
  return stream;
}

// Reads `limit` batches of `stream` (all without a limit), then releases it; the
// first failure, and the rows read.
Told read_stream(Operation& op, ArrowArrayStream& stream, std::optional<int> limit,
                 int64_t& rows) {
  Told ended;
  for (int n = 0; !limit || n < *limit; ++n) {
    ArrowArray batch{};
    const int code =
        timed(op, "get_next", [&] { return stream.get_next(&stream, &batch); });
    if (code != 0) {
      const char* text = stream.get_last_error(&stream);
      ended = {code, text ? text : ""};
      break;
    }
    if (batch.release == nullptr) break;
    rows += batch.length;
    batch.release(&batch);
  }
  timed(op, "stream release", [&] {
    stream.release(&stream);
    return 0;
  });
  return ended;
}

Told set_sql(CApi& api, Conn& c, const std::string& sql) {
  return told(api.run(api->StatementSetSqlQuery, &c.stmt, sql.c_str()));
}

Told execute_update(CApi& api, Conn& c, Operation& op) {
  if (Told set = set_sql(api, c, insert_sql(op.id)); !set.ok()) return set;
  int64_t rows = 0;
  return told(timed(op, "ExecuteUpdate", [&] {
    return api.run(api->StatementExecuteQuery, &c.stmt, nullptr, &rows);
  }));
}

// A blocking query's result collected by ExecuteQuery: its status carries the
// commit's, the stream only holds the affected-row count.
Told collected_insert(CApi& api, Conn& c, Operation& op) {
  if (Told set = set_sql(api, c, insert_sql(op.id)); !set.ok()) return set;
  ArrowArrayStream stream{};
  const Told executed = told(timed(op, "ExecuteQuery", [&] {
    return api.run(api->StatementExecuteQuery, &c.stmt, &stream, nullptr);
  }));
  int64_t rows = 0;
  if (executed.ok()) read_stream(op, stream, std::nullopt, rows);
  return executed;
}

Told streamed_select(CApi& api, Conn& c, Operation& op, std::optional<int> limit) {
  if (Told set = set_sql(api, c, select_sql(op.id)); !set.ok()) return set;
  ArrowArrayStream stream{};
  const Told executed = told(timed(op, "ExecuteQuery", [&] {
    return api.run(api->StatementExecuteQuery, &c.stmt, &stream, nullptr);
  }));
  if (!executed.ok()) return executed;
  int64_t rows = 0;
  const Told read = read_stream(op, stream, limit, rows);
  if (read.ok() && !limit && rows != kSelectRows) op.rows_short = kSelectRows - rows;
  return read;
}

Told read_to_end(CApi& api, Conn& c, Operation& op) {
  return streamed_select(api, c, op, std::nullopt);
}

Told release_after_one_batch(CApi& api, Conn& c, Operation& op) {
  return streamed_select(api, c, op, 1);
}

Told ingest(CApi& api, Conn& c, Operation& op) {
  for (const auto& [key, value] : {std::pair{"adbc.ingest.target_db_schema", "bucket/s"},
                                   {"adbc.ingest.target_table", "t"},
                                   {"adbc.ingest.mode", "adbc.ingest.mode.append"}}) {
    if (Told set = told(api.run(api->StatementSetOption, &c.stmt, key, value));
        !set.ok()) {
      return set;
    }
  }
  ArrowArrayStream data = rows_of(op.id);
  if (Told bound = told(api.run(api->StatementBindStream, &c.stmt, &data)); !bound.ok()) {
    return bound;
  }
  int64_t rows = 0;
  return told(timed(op, "ExecuteUpdate (ingestion)", [&] {
    return api.run(api->StatementExecuteQuery, &c.stmt, nullptr, &rows);
  }));
}

Told commit(CApi& api, Conn& c, Operation& op) {
  return told(timed(op, "ConnectionCommit",
                    [&] { return api.run(api->ConnectionCommit, &c.conn); }));
}

Told rollback(CApi& api, Conn& c, Operation& op) {
  return told(timed(op, "ConnectionRollback",
                    [&] { return api.run(api->ConnectionRollback, &c.conn); }));
}

enum class Uses { Query, Ingestion, Connection };

struct OperationKind {
  const char* name;
  int weight;
  Uses uses;
  int rows;  // it writes; 0 for a read
  Told (*run)(CApi&, Conn&, Operation&);
};

const OperationKind kKinds[] = {
    {"INSERT by ExecuteUpdate", 4, Uses::Query, 2, execute_update},
    {"INSERT collected by ExecuteQuery", 2, Uses::Query, 2, collected_insert},
    {"streamed SELECT read to its end", 2, Uses::Query, 0, read_to_end},
    {"streamed SELECT released after one batch", 2, Uses::Query, 0,
     release_after_one_batch},
    {"ingestion (append)", 3, Uses::Ingestion, 3, ingest},
};
const OperationKind& kProbe = kKinds[0];
const OperationKind kCommit{"commit", 0, Uses::Connection, 0, commit};
const OperationKind kRollback{"rollback", 0, Uses::Connection, 0, rollback};

// A message on one line, cut short.
std::string shortened(std::string text, size_t at_most = 200) {
  if (text.size() > at_most) text = text.substr(0, at_most) + "...";
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

std::string Operation::describe() const {
  std::string text = "op " + std::to_string(id) + " on connection " +
                     std::to_string(connection) + (manual ? " (manual): " : ": ") +
                     kind->name;
  if (!fault.is_null()) text += "; fault " + fault.dump();
  if (cancel_after) {
    text += "; cancel after " + std::to_string(cancel_after->count()) + " ms";
    if (!canceled_at) text += " (not accepted)";
  }
  if (stop) {
    text += "; server stopped after " + std::to_string(stop->first.count()) + " ms for " +
            std::to_string(stop->second.count()) + " ms";
  }
  return text + "; told " + std::to_string(told.code) + " \"" + shortened(told.message) +
         "\"";
}

// ---- the faults --------------------------------------------------------------

const char* const kFaultKinds[] = {
    "start-transaction", "commit",       "rollback",    "start-query",  "query-status",
    "get-data",          "finish-query", "insert-rows", "create-table", "table-stats"};

const json kFaultActions[] = {
    {{"action", "error"}, {"status", 500}, {"code", "InternalError"}},
    {{"action", "error"}, {"status", 404}, {"code", "NoSuchTransaction"}},
    {{"action", "slowdown"}},
    {{"action", "reset"}},
    {{"action", "reset-after"}},
    {{"action", "delay"}},
    // Until the round's releaser lets it go; twice as likely as the others, as a
    // held reply is where a cancel tells most.
    {{"action", "hold"}},
    {{"action", "hold"}},
};

json random_fault(Dice& dice) {
  json rule = dice.pick(kFaultActions);
  if (rule["action"] == "delay") rule["ms"] = dice.between(100, 500);
  rule["kind"] = dice.pick(kFaultKinds);
  rule["times"] = dice.between(1, 3);
  rule["skip"] = dice.between(0, 2);
  return rule;
}

void clear_faults() { emu().control("DELETE", "/faults"); }

// ---- what the host was told, and the findings ----------------------------------

namespace rule {
constexpr const char* kOpenTransaction = "1. a transaction left open";
constexpr const char* kUnfinishedQuery = "1. a query left unfinished";
constexpr const char* kCommittedMissing = "2. rows reported committed are missing";
constexpr const char* kRefusedStored = "2. rows reported refused or cancelled are stored";
constexpr const char* kTornRows = "2. rows stored twice, in part, or by no operation";
constexpr const char* kShortRead = "2. a read reported complete lacks rows";
constexpr const char* kSlowCancel = "3. a cancel waited";
constexpr const char* kLateAfterCancel = "3. a call returned late after its cancel";
constexpr const char* kOverBound = "3. a call outlasted its bound";
constexpr const char* kUnusable = "4. the connection failed again after a failure";
constexpr const char* kAll[] = {
    kOpenTransaction, kUnfinishedQuery, kCommittedMissing, kRefusedStored, kTornRows,
    kShortRead,       kSlowCancel,      kLateAfterCancel,  kOverBound,     kUnusable};
}  // namespace rule

// Every breach, counted by rule with the first few described, and the shapes of
// what was left on the server, counted.
class Findings {
 public:
  void add(const char* rule, std::string detail) {
    Breaches& b = by_rule_[rule];
    if (++b.count <= kShown) b.details.push_back(std::move(detail));
  }
  void tally(const std::string& shape) { ++shapes_[shape]; }
  size_t count(const char* rule) const {
    auto it = by_rule_.find(rule);
    return it == by_rule_.end() ? 0 : it->second.count;
  }
  size_t total() const {
    size_t n = 0;
    for (const auto& [rule, b] : by_rule_) n += b.count;
    return n;
  }

  void expect_none(uint64_t seed) const {
    std::cout << "soak findings by rule:\n";
    for (const char* rule : rule::kAll)
      std::cout << "  " << count(rule) << "  " << rule << "\n";
    if (!shapes_.empty()) std::cout << "left on the server, by what led to it:\n";
    for (const auto& [shape, n] : shapes_)
      std::cout << "  " << n << "  " << shape << "\n";
    for (const auto& [rule, b] : by_rule_) {
      std::string details;
      for (const std::string& d : b.details) details += "\n  " + d;
      ADD_FAILURE() << rule << ": " << b.count
                    << " times; replay with VERODO_SOAK_SEED=" << seed << details;
    }
  }

 private:
  static constexpr size_t kShown = 8;
  struct Breaches {
    size_t count = 0;
    std::vector<std::string> details;
  };
  std::map<std::string, Breaches> by_rule_;
  std::map<std::string, size_t> shapes_;
};

// Stored: all its rows, once. Either: all or none. Some: each row at most once,
// for an operation that failed inside a transaction the host then committed: the
// driver leaves what reached the server to the host's end.
enum class Fate { Stored, Absent, Either, Some };

// An auto-commit operation's rows: stored when it succeeded, maybe when its
// commit's reply was lost, else absent.
Fate auto_commit_fate(const Told& told) {
  if (told.ok()) return Fate::Stored;
  return told.outcome_unknown() ? Fate::Either : Fate::Absent;
}

// The fate each writing operation's rows must have, and the check of the table
// against it.
class Ledger {
 public:
  void settle(int64_t id, int rows, Fate fate, std::string told) {
    entries_[id] = {rows, fate, std::move(told)};
  }
  void clear() { entries_.clear(); }

  void check(const std::vector<int64_t>& values, Findings& findings) const {
    std::map<int64_t, std::map<int64_t, int>> stored;  // id -> row -> copies
    for (int64_t v : values) ++stored[v / kIdStride][v % kIdStride];
    for (const auto& [id, entry] : entries_) {
      auto found = stored.find(id);
      const bool none = found == stored.end();
      if (!none && !stored_as(found->second, entry.rows, entry.fate)) {
        findings.add(rule::kTornRows, entry.told + "; stored " + shape(found->second));
      } else if (none && entry.fate == Fate::Stored) {
        findings.add(rule::kCommittedMissing, entry.told);
      } else if (!none && entry.fate == Fate::Absent) {
        findings.add(rule::kRefusedStored, entry.told);
      }
      if (!none) stored.erase(found);
    }
    for (const auto& [id, rows] : stored) {
      findings.add(rule::kTornRows, "rows of unknown operation " + std::to_string(id));
    }
  }

 private:
  struct Entry {
    int rows;
    Fate fate;
    std::string told;
  };
  // Each row once, and all of them unless `fate` allows some.
  static bool stored_as(const std::map<int64_t, int>& rows, int expected, Fate fate) {
    for (const auto& [row, copies] : rows) {
      if (row >= expected || copies != 1) return false;
    }
    return fate == Fate::Some || static_cast<int>(rows.size()) == expected;
  }
  static std::string shape(const std::map<int64_t, int>& rows) {
    std::string text;
    for (const auto& [row, copies] : rows) {
      text += " row " + std::to_string(row) + " x" + std::to_string(copies);
    }
    return text;
  }
  std::map<int64_t, Entry> entries_;
};

// ---- helpers that run beside the host's calls --------------------------------------

// Runs `tick` on a thread of its own after every `pause()`, until it goes.
class Repeating {
 public:
  Repeating(std::function<milliseconds()> pause, std::function<void()> tick)
      : thread_([this, pause = std::move(pause), tick = std::move(tick)] {
          std::unique_lock lock(mutex_);
          while (!wake_.wait_for(lock, pause(), [&] { return stop_; })) {
            lock.unlock();
            tick();
            lock.lock();
          }
        }) {}
  ~Repeating() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;  // last: it starts once the rest is there
};

// Ends the run, saying where, when an operation has hung past kHangBound.
class Watchdog {
 public:
  void arm(std::string what) {
    std::lock_guard lock(mutex_);
    what_ = std::move(what);
    since_ = Clock::now();
    armed_ = true;
  }
  void disarm() {
    std::lock_guard lock(mutex_);
    armed_ = false;
  }

 private:
  void check() {
    std::lock_guard lock(mutex_);
    if (armed_ && Clock::now() - since_ > kHangBound) {
      std::cerr << "soak: hung for over " << kHangBound.count() << " s in " << what_
                << std::endl;
      std::abort();
    }
  }
  std::mutex mutex_;
  bool armed_ = false;
  std::string what_;
  Clock::time_point since_;
  Repeating checker_{[] { return milliseconds(1000); }, [this] { check(); }};
};

// Cancels `stmt` from another thread `op.cancel_after` into the operation, as a
// host would: again while the driver says nothing runs yet, as the execution
// may not have begun.
std::thread start_canceller(const CApi& api, AdbcStatement* stmt, Operation& op,
                            const std::atomic<bool>& ended) {
  return std::thread([&api, stmt, &op, &ended] {
    std::this_thread::sleep_for(*op.cancel_after);
    while (true) {
      const auto start = Clock::now();
      AdbcError error{};
      const AdbcStatusCode status = api->StatementCancel(stmt, &error);
      op.cancel_took = std::max(op.cancel_took, Clock::now() - start);
      if (error.release != nullptr) error.release(&error);
      if (status == ADBC_STATUS_OK) {
        op.canceled_at = start;
        return;
      }
      if (status != ADBC_STATUS_INVALID_STATE || ended) return;
      std::this_thread::sleep_for(1ms);
    }
  });
}

// Stops the server's process for a while: it neither answers nor closes.
std::thread start_stopper(const Operation& op) {
  return std::thread([stop = *op.stop] {
    std::this_thread::sleep_for(stop.first);
    ::kill(emu().pid(), SIGSTOP);
    std::this_thread::sleep_for(stop.second);
    ::kill(emu().pid(), SIGCONT);
  });
}

// The operation whose id a statement carries (its SELECT's op column, or its
// INSERT's first value); 0 for none.
int64_t id_in(const std::string& sql) {
  static const std::regex pattern(R"(, (\d+) AS op |VALUES \((\d+)\))");
  std::smatch m;
  if (!std::regex_search(sql, m, pattern)) return 0;
  return m[1].matched ? std::stoll(m[1]) : std::stoll(m[2]) / kIdStride;
}

// ---- the run -------------------------------------------------------------------------

class SoakTest : public test_support::LoggedEmulatorSuite {
 protected:
  void run_database(int round, int operations);

  void open_connection(Conn& c);
  void close_connection(Conn& c);
  void step(Conn& c);
  Operation plan(const Conn& c, const OperationKind& kind, bool disturbed = true);
  void run_operation(Conn& c, Operation& op);
  void prepare_statement(Conn& c, Operation& op);
  void record_writes(Conn& c, const Operation& op);
  void end_transaction(Conn& c);
  void settle_transaction(Conn& c, Fate fate, const std::string& how);
  void after(Conn& c, const Operation& op);
  void check_calls(const Operation& op);
  test_support::ServerLeftovers check_ends();
  const Operation* operation_of(const test_support::Leftover& left) const;
  static std::string shape_of(const Operation* op);
  void check_rows();
  // Runs one host call outside an operation (a release), bounded like the rest.
  template <class F>
  void bounded(const char* name, F&& call) {
    const auto start = Clock::now();
    call();
    if (Clock::now() - start > bound_of(name)) {
      findings.add(rule::kOverBound, std::string(name) + " took " + ms_since(start));
    }
  }
  static std::string ms_since(Clock::time_point start) {
    return std::to_string((Clock::now() - start) / 1ms) + " ms";
  }

  RunConfig config = run_config();
  Dice dice{config.seed};
  CApi api;
  AdbcDatabase db{};
  Findings findings;
  Ledger ledger;
  Watchdog watchdog;
  std::vector<Operation> history;  // of the current round, for the descriptions
  int64_t next_id = 1;
  int64_t next_probe_id = kFirstProbeId;
  int next_connection = 1;
};

void SoakTest::run_database(int round, int operations) {
  emu().reset();
  emu().configure({{"rowsPerBatch", dice.pick({256, 1024})},
                   {"ticketsPerQuery", dice.between(1, 3)},
                   {"pollsBeforeTickets", dice.between(0, 2)}});
  emu().control_json("POST", "/schemas", {{"name", "bucket/s"}});
  emu().sql("CREATE TABLE \"bucket/s\".t (a BIGINT)");
  ledger.clear();
  history.clear();
  const size_t breaches_before = findings.total();

  {
    // Held replies go at random moments.
    const Repeating releaser(
        [pauses = Dice(dice.seed())]() mutable { return pauses.ms(100, 3000); },
        [] { emu().control("POST", "/release"); });
    auto options = database_options();
    options["zerv.db.retry.max_attempts"] = dice.chance(0.5) ? "0" : "3";
    ASSERT_EQ(api.init_database(db, options).status, ADBC_STATUS_OK);
    std::vector<std::unique_ptr<Conn>> conns(dice.between(1, 3));
    for (auto& c : conns) open_connection(*(c = std::make_unique<Conn>()));
    for (int done = 0; done < operations; ++done) {
      Conn& c = *conns[dice.between(0, static_cast<int>(conns.size()) - 1)];
      if (dice.chance(kReconnectChance)) {
        close_connection(c);
        open_connection(c);
      }
      step(c);
    }
    watchdog.arm("the releases of round " + std::to_string(round));
    for (auto& c : conns) close_connection(*c);
    bounded("DatabaseRelease", [&] { api.run(api->DatabaseRelease, &db); });
    watchdog.disarm();
  }
  clear_faults();
  const test_support::ServerLeftovers ends = check_ends();
  check_rows();
  std::cout << "soak: database " << round << ", " << operations << " operations, "
            << findings.total() - breaches_before
            << " breaches; start replies lost: " << ends.lost_transactions()
            << " of transactions, " << ends.lost_queries() << " of queries" << std::endl;
}

void SoakTest::open_connection(Conn& c) {
  c = Conn{};
  c.number = next_connection++;
  c.manual = dice.chance(kManualChance);
  c.operations_left = dice.between(1, 3);
  std::map<std::string, std::string> options;
  if (c.manual) options[ADBC_CONNECTION_OPTION_AUTOCOMMIT] = ADBC_OPTION_VALUE_DISABLED;
  ASSERT_EQ(api.init_connection(c.conn, db, options).status, ADBC_STATUS_OK);
}

// Released with a transaction open, a manual connection's writes are not kept.
void SoakTest::close_connection(Conn& c) {
  if (c.stmt.private_data != nullptr) {
    bounded("StatementRelease", [&] { api.run(api->StatementRelease, &c.stmt); });
  }
  bounded("ConnectionRelease", [&] { api.run(api->ConnectionRelease, &c.conn); });
  settle_transaction(c, Fate::Absent, "connection released");
}

void SoakTest::step(Conn& c) {
  if (c.manual && c.operations_left == 0) return end_transaction(c);
  Operation op = plan(c, dice.pick_weighted(kKinds));
  run_operation(c, op);
  record_writes(c, op);
  --c.operations_left;
  after(c, op);
}

Operation SoakTest::plan(const Conn& c, const OperationKind& kind, bool disturbed) {
  Operation op;
  op.id = disturbed ? next_id++ : next_probe_id++;
  op.kind = &kind;
  op.connection = c.number;
  op.manual = c.manual;
  if (!disturbed) return op;
  if (dice.chance(kFaultChance)) op.fault = random_fault(dice);
  // The end of a manual transaction meets faults on its own requests more often
  // (its commit or rollback, and the host's rollback after a refused commit).
  if (kind.uses == Uses::Connection && !op.fault.is_null() && dice.chance(0.5)) {
    op.fault["kind"] = json::array({"commit", "rollback"});
  }
  if (dice.chance(kStopChance)) op.stop = {dice.ms(0, 200), dice.ms(100, 1500)};
  const bool stuck = op.stop || (!op.fault.is_null() && op.fault["action"] == "hold");
  if (kind.uses != Uses::Connection &&
      dice.chance(stuck ? kCancelWhileStuckChance : kCancelChance)) {
    op.cancel_after = dice.ms(0, 200);
  }
  // A cancel that comes before the execution began finds nothing to cancel on a
  // new statement (and retries), where a used one would take it for its last.
  op.fresh_statement = op.cancel_after || dice.chance(kFreshStatementChance);
  return op;
}

void SoakTest::run_operation(Conn& c, Operation& op) {
  watchdog.arm("seed " + std::to_string(config.seed) + ", " + op.describe());
  if (op.kind->uses != Uses::Connection) prepare_statement(c, op);
  if (!op.fault.is_null()) emu().add_fault(op.fault);
  std::atomic<bool> ended{false};
  op.began = WallClock::now();
  std::thread canceller =
      op.cancel_after ? start_canceller(api, &c.stmt, op, ended) : std::thread();
  std::thread stopper = op.stop ? start_stopper(op) : std::thread();
  op.told = op.kind->run(api, c, op);
  ended = true;
  if (canceller.joinable()) canceller.join();
  if (stopper.joinable()) stopper.join();
  op.ended = WallClock::now();
  watchdog.disarm();
  history.push_back(op);
  check_calls(op);
}

// The connection's statement for `op`: the kept one, or a new one when planned
// so or when the kept one is set up for the other kind of execution.
void SoakTest::prepare_statement(Conn& c, Operation& op) {
  const bool ingestion = op.kind->uses == Uses::Ingestion;
  if (c.stmt.private_data != nullptr &&
      (op.fresh_statement || ingestion != c.stmt_ingests)) {
    bounded("StatementRelease", [&] { api.run(api->StatementRelease, &c.stmt); });
  }
  if (c.stmt.private_data == nullptr) {
    ASSERT_EQ(api.run(api->StatementNew, &c.conn, &c.stmt).status, ADBC_STATUS_OK);
    c.stmt_ingests = ingestion;
  }
}

void SoakTest::record_writes(Conn& c, const Operation& op) {
  if (!c.manual) {
    if (op.kind->rows > 0)
      ledger.settle(op.id, op.kind->rows, auto_commit_fate(op.told), op.describe());
    return;
  }
  // A failed read counts too: its failure may have cost the transaction.
  if (op.kind->rows > 0 || !op.told.ok()) {
    c.pending.push_back({op.id, op.kind->rows, op.told.ok(), op.describe()});
  }
}

// Manual mode: commit or roll back. A refused commit is followed by the host's
// rollback, so that nothing of it can be committed later.
void SoakTest::end_transaction(Conn& c) {
  Operation op = plan(c, dice.chance(kCommitChance) ? kCommit : kRollback);
  run_operation(c, op);
  Fate fate = Fate::Absent;
  if (op.kind == &kCommit && op.told.ok()) fate = Fate::Stored;
  if (op.kind == &kCommit && op.told.outcome_unknown()) fate = Fate::Either;
  if (op.kind == &kCommit && !op.told.ok() && !op.told.outcome_unknown()) {
    bounded("ConnectionRollback", [&] { api.run(api->ConnectionRollback, &c.conn); });
  }
  settle_transaction(c, fate, op.describe());
  c.operations_left = dice.between(1, 3);
  after(c, op);
}

// The writes of a manual transaction the host ended. Committed, the successful
// ones after its last failure are stored; those before it may be (the failure
// may have cost the transaction), as may all when the commit's outcome is
// unknown; of a failed one, any part may be.
void SoakTest::settle_transaction(Conn& c, Fate fate, const std::string& how) {
  size_t last_failure = 0;  // one past it
  for (size_t i = 0; i < c.pending.size(); ++i) {
    if (!c.pending[i].ok) last_failure = i + 1;
  }
  for (size_t i = 0; i < c.pending.size(); ++i) {
    const Conn::Pending& p = c.pending[i];
    if (p.rows == 0) continue;
    Fate own = fate;
    if (fate != Fate::Absent && !p.ok) own = Fate::Some;
    if (fate == Fate::Stored && p.ok && i < last_failure) own = Fate::Either;
    ledger.settle(p.id, p.rows, own, p.told + "; then " + how);
  }
  c.pending.clear();
}

// After a failure the connection must work again: a plain insert, without
// faults, has to succeed. Faults a success did not meet may wait for later
// requests (the releases' among them).
void SoakTest::after(Conn& c, const Operation& op) {
  // Drawn whatever the outcome, so that a seed plans the same run however its
  // operations end.
  const bool fault_outlives = dice.chance(kFaultOutlivesChance);
  if (op.told.ok()) {
    if (!fault_outlives) clear_faults();
    return;
  }
  clear_faults();
  Operation probe = plan(c, kProbe, /*disturbed=*/false);
  run_operation(c, probe);
  record_writes(c, probe);
  if (!probe.told.ok()) {
    findings.add(rule::kUnusable, probe.describe() + "; after " + op.describe());
  }
}

void SoakTest::check_calls(const Operation& op) {
  if (op.cancel_took > kPrompt) {
    findings.add(rule::kSlowCancel, "the cancel took " +
                                        std::to_string(op.cancel_took / 1ms) + " ms; " +
                                        op.describe());
  }
  for (const Call& call : op.calls) {
    const auto took = call.end - call.start;
    if (took > bound_of(call.name)) {
      findings.add(rule::kOverBound, std::string(call.name) + " took " +
                                         std::to_string(took / 1ms) + " ms; " +
                                         op.describe());
    }
    if (op.canceled_at && call.end > *op.canceled_at) {
      const auto late = call.end - std::max(call.start, *op.canceled_at);
      if (late > kPrompt) {
        findings.add(rule::kLateAfterCancel,
                     std::string(call.name) + " returned " + std::to_string(late / 1ms) +
                         " ms after the cancel; " + op.describe());
      }
    }
  }
  if (op.rows_short) {
    findings.add(rule::kShortRead,
                 std::to_string(*op.rows_short) + " rows short; " + op.describe());
  }
}

// Waits for the server to hold nothing of the driver's but the starts whose
// reply was lost; each leftover is a finding, told with the operation that
// started it.
test_support::ServerLeftovers SoakTest::check_ends() {
  watchdog.arm("the end-state check");
  test_support::ServerLeftovers leftovers(emu());
  const bool settled = leftovers.settle(10s);
  watchdog.disarm();
  if (settled) return leftovers;
  for (const test_support::Leftover& left : leftovers.describe()) {
    const Operation* op = operation_of(left);
    const std::string during = op ? op->describe() : "before any operation";
    findings.add(left.transaction ? rule::kOpenTransaction : rule::kUnfinishedQuery,
                 left.name + ": " + left.story + "; during " + during);
    findings.tally((left.transaction ? "transaction, " : "query, ") + shape_of(op) +
                   ": " + left.shape);
  }
  return leftovers;
}

// The operation named in the leftover's SQL, else the last one begun before
// its first request.
const Operation* SoakTest::operation_of(const test_support::Leftover& left) const {
  const int64_t id = id_in(left.sql);
  const Operation* last = nullptr;
  for (const Operation& op : history) {
    if (op.id == id) return &op;
    if (op.began - 1ms <= left.first_request) last = &op;
  }
  return last;
}

std::string SoakTest::shape_of(const Operation* op) {
  if (op == nullptr) return "before any operation";
  return std::string(op->kind->name) + (op->manual ? " (manual)" : "") +
         (op->canceled_at ? ", cancelled" : "") + (op->stop ? ", server stopped" : "");
}

void SoakTest::check_rows() {
  std::vector<int64_t> values;
  const json table = emu().sql("SELECT a FROM \"bucket/s\".t");
  for (const json& row : table["rows"]) {
    values.push_back(row[0].is_string() ? std::stoll(row[0].get<std::string>())
                                        : row[0].get<int64_t>());
  }
  ledger.check(values, findings);
}

TEST_F(SoakTest, NothingOutlivesItsOperationAndTheHostIsToldWhatIsKept) {
  std::cout << "soak: seed " << config.seed << " (VERODO_SOAK_SEED), "
            << config.operations << " operations (VERODO_SOAK_OPERATIONS)" << std::endl;
  RecordProperty("seed", std::to_string(config.seed));
  const auto start = Clock::now();
  int done = 0;
  for (int round = 0; done < config.operations; ++round) {
    if (Clock::now() - start > kTimeBudget) {
      std::cout << "soak: out of time after " << done << " operations" << std::endl;
      break;
    }
    const int operations = std::min(kOperationsPerDatabase, config.operations - done);
    run_database(round, operations);
    if (HasFatalFailure()) return;
    done += operations;
  }
  findings.expect_none(config.seed);
}

}  // namespace
