// How every call stops and every transaction ends, through the function table
// against the server emulator: a cancel from another thread in each phase of a
// query and of an ingestion (the server holding its reply, or not running at
// all), the race of a cancel with the end of an auto-commit operation, what a
// failed commit or rollback leaves behind, and releases whose requests are
// being retried. Whatever the host is told, the server keeps what it says, and
// nothing the driver started stays open on the server once the ends have run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "columnar/builder.h"
#include "columnar/c_data.h"
#include "src/adbc/operation.h"
#include "tests/adbc/c_api.h"
#include "tests/support/emulator.h"
#include "tests/support/emulator_suite.h"
#include "tests/support/process_counts.h"
#include "tests/support/prompt.h"

namespace {

using namespace std::chrono_literals;
using adbc::testing::CApi;
using nlohmann::json;
using test_support::eventually;
using test_support::kPrompt;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

constexpr const char* kInsert = "INSERT INTO \"bucket/s\".t VALUES (4), (5), (6)";
constexpr const char* kCanceledText = "Query canceled by user";
constexpr const char* kUnknownText = "outcome of the commit is unknown";

// What a host call ended with: an ADBC status, or the errno of a stream call.
struct Ended {
  int code = 0;
  std::string message;
};

const test_support::Emulator& emu() { return test_support::EmulatorSuite::emu(); }

// The table "bucket/s".t (a BIGINT), empty.
void make_empty_table() {
  emu().control_json("POST", "/schemas", {{"name", "bucket/s"}});
  emu().sql("CREATE TABLE \"bucket/s\".t (a BIGINT)");
}

// The rows in "bucket/s".`table`; none when the table is not there.
int64_t stored_rows(const std::string& table = "t") {
  const json query = {{"sql", "SELECT count(*) FROM \"bucket/s\"." + table}};
  const auto reply = emu().control("POST", "/sql", query.dump());
  if (reply.status != 200) return 0;
  const json parsed = json::parse(reply.body);
  const json& n = parsed["rows"][0][0];
  return n.is_string() ? std::stoll(n.get<std::string>())
                       : static_cast<int64_t>(n.get<double>());
}

size_t open_transactions() {
  return emu().control_json("GET", "/state")["transactions"].size();
}

// Queries started on the server and never finished.
size_t unfinished_queries() {
  size_t n = 0;
  const json state = emu().control_json("GET", "/state");
  for (const json& query : state["queries"]) {
    n += !query.value("finished", false);
  }
  return n;
}

void expect_no_open_transaction() {
  EXPECT_TRUE(eventually([] { return open_transactions() == 0; }))
      << emu().control_json("GET", "/state").dump();
}

// Neither a transaction nor a query of the driver's is left open on the server.
void expect_nothing_left_open() {
  EXPECT_TRUE(eventually([] { return open_transactions() + unfinished_queries() == 0; }))
      << emu().control_json("GET", "/state").dump()
      << "\nrequests: " << emu().request_story();
}

// Lets the server answer every request of `kind` (of any kind when empty) whose
// reply it holds, and waits until each has been answered.
void release_held(std::string_view kind = {}) {
  EXPECT_TRUE(emu().release_held(kind))
      << "a request is still unanswered: " << emu().request_story();
}

// Three rows for "bucket/s".t, as a C stream.
ArrowArrayStream three_rows() {
  columnar::Int64Builder values;
  for (int64_t v : {1, 2, 3}) EXPECT_TRUE(values.append(v).ok());
  auto schema = columnar::schema({columnar::field("a", columnar::int64())});
  auto batch = columnar::RecordBatch::make(schema, {*values.finish()});
  EXPECT_TRUE(batch.ok());
  ArrowArrayStream stream{};
  columnar::export_reader(std::make_unique<columnar::InMemoryReader>(
                              schema, std::vector<columnar::RecordBatch>{*batch}),
                          &stream);
  return stream;
}

class StopPathsTest : public test_support::LoggedEmulatorSuite {
 public:  // the case tables drive the fixture
  void SetUp() override { open({}); }
  void TearDown() override { close(); }

  void open(const std::map<std::string, std::string>& database_options,
            bool autocommit = true) {
    close();
    emu().reset();
    std::map<std::string, std::string> options = {
        {"zerv.db.endpoint", emu().endpoint()},
        {"zerv.db.access_key", "test-access-key"},
        {"zerv.db.secret_key", "test-secret-key"}};
    options.insert(database_options.begin(), database_options.end());
    ASSERT_EQ(api.init_database(db, options).status, ADBC_STATUS_OK);
    std::map<std::string, std::string> conn_options;
    if (!autocommit) {
      conn_options[ADBC_CONNECTION_OPTION_AUTOCOMMIT] = ADBC_OPTION_VALUE_DISABLED;
    }
    ASSERT_EQ(api.init_connection(conn, db, conn_options).status, ADBC_STATUS_OK);
    make_empty_table();
  }
  void close() {
    if (stmt.private_data != nullptr) api.run(api->StatementRelease, &stmt);
    if (conn.private_data != nullptr) api.run(api->ConnectionRelease, &conn);
    if (db.private_data != nullptr) api.run(api->DatabaseRelease, &db);
  }

  // The statement, made anew when it was configured for the other kind of
  // execution.
  void use_statement_for(bool ingestion) {
    if (stmt.private_data != nullptr && ingestion == ingesting_) return;
    if (stmt.private_data != nullptr) api.run(api->StatementRelease, &stmt);
    ASSERT_EQ(api.run(api->StatementNew, &conn, &stmt).status, ADBC_STATUS_OK);
    ingesting_ = ingestion;
  }

  Ended update(const char* sql) {
    use_statement_for(false);
    EXPECT_EQ(api.run(api->StatementSetSqlQuery, &stmt, sql).status, ADBC_STATUS_OK);
    int64_t rows = 0;
    auto o = api.run(api->StatementExecuteQuery, &stmt, nullptr, &rows);
    return {o.status, o.message};
  }
  // A blocking query's result collected in memory by execute.
  Ended collected(const char* sql) {
    use_statement_for(false);
    EXPECT_EQ(api.run(api->StatementSetSqlQuery, &stmt, sql).status, ADBC_STATUS_OK);
    ArrowArrayStream stream{};
    auto o = api.run(api->StatementExecuteQuery, &stmt, &stream, nullptr);
    if (stream.release != nullptr) stream.release(&stream);
    return {o.status, o.message};
  }
  // A streamed result read to its end: the errno of the call that failed.
  Ended streamed(const char* sql) {
    use_statement_for(false);
    EXPECT_EQ(api.run(api->StatementSetSqlQuery, &stmt, sql).status, ADBC_STATUS_OK);
    ArrowArrayStream stream{};
    reading_stream = false;
    auto o = api.run(api->StatementExecuteQuery, &stmt, &stream, nullptr);
    if (o.status != ADBC_STATUS_OK) return {o.status, o.message};
    reading_stream = true;
    Ended ended;
    while (true) {
      ArrowArray batch{};
      ended.code = stream.get_next(&stream, &batch);
      if (ended.code != 0) {
        const char* text = stream.get_last_error(&stream);
        ended.message = text ? text : "";
        break;
      }
      if (batch.release == nullptr) break;
      batch.release(&batch);
    }
    stream.release(&stream);
    return ended;
  }
  Ended ingest(const char* mode) {
    use_statement_for(true);
    for (const auto& [k, v] : {std::pair{"adbc.ingest.target_db_schema", "bucket/s"},
                               {"adbc.ingest.target_table", "t"},
                               {"adbc.ingest.mode", mode}}) {
      EXPECT_EQ(api.run(api->StatementSetOption, &stmt, k, v).status, ADBC_STATUS_OK);
    }
    ArrowArrayStream data = three_rows();
    EXPECT_EQ(api.run(api->StatementBindStream, &stmt, &data).status, ADBC_STATUS_OK);
    auto o = api.run(api->StatementExecuteQuery, &stmt, nullptr, nullptr);
    return {o.status, o.message};
  }

  // Runs `call`, cancelling it from another thread once `ready` holds; checks that
  // the cancel and then the call returned promptly.
  Ended cancel_during(const std::function<Ended()>& call,
                      const std::function<void()>& ready) {
    std::atomic<AdbcStatusCode> canceled{ADBC_STATUS_UNKNOWN};
    std::atomic<Clock::rep> canceled_at{0};
    std::thread canceller([&] {
      ready();
      const auto start = Clock::now();
      AdbcError error{};
      canceled = api->StatementCancel(&stmt, &error);
      if (error.release != nullptr) error.release(&error);
      EXPECT_LT(Clock::now() - start, kPrompt) << "the cancel itself waited";
      canceled_at = start.time_since_epoch().count();
    });
    Ended ended = call();
    const auto returned = Clock::now();
    canceller.join();
    EXPECT_EQ(canceled.load(), ADBC_STATUS_OK);
    EXPECT_LT(returned - Clock::time_point(Clock::duration(canceled_at.load())), kPrompt)
        << "the call returned late after the cancel";
    return ended;
  }

  CApi api;
  AdbcDatabase db{};
  AdbcConnection conn{};
  AdbcStatement stmt{};
  bool ingesting_ = false;
  // Set once the execution of streamed() has returned: its calls are the stream's.
  std::atomic<bool> reading_stream{false};
};

void expect_canceled(const Ended& ended, bool stream_call) {
  EXPECT_EQ(ended.code, stream_call ? ECANCELED : ADBC_STATUS_CANCELLED) << ended.message;
  EXPECT_THAT(ended.message, HasSubstr(kCanceledText));
}

void expect_outcome_unknown(const Ended& ended, bool stream_call) {
  EXPECT_EQ(ended.code, stream_call ? EIO : ADBC_STATUS_IO) << ended.message;
  EXPECT_THAT(ended.message, HasSubstr(kUnknownText));
}

// Each phase of an execution, its reply held by the server: the cancel ends the
// host's call at once, and an auto-commit operation rolls back, unless its commit
// had already been sent (its outcome is then unknown: the held commit went
// through).
TEST_F(StopPathsTest, ACancelEndsEveryPhase) {
  using Call = std::function<Ended(StopPathsTest&)>;
  const Call update = [](StopPathsTest& t) { return t.update(kInsert); };
  const Call collected = [](StopPathsTest& t) { return t.collected(kInsert); };
  const Call select = [](StopPathsTest& t) {
    return t.streamed("SELECT i FROM range(3000) t(i)");
  };
  const Call ingest = [](StopPathsTest& t) {
    return t.ingest("adbc.ingest.mode.append");
  };
  const Call create = [](StopPathsTest& t) {
    emu().sql("DROP TABLE \"bucket/s\".t");
    return t.ingest("adbc.ingest.mode.create");
  };
  const Call replace = [](StopPathsTest& t) {
    return t.ingest("adbc.ingest.mode.replace");
  };
  struct Case {
    const char* held;
    const char* call_name;
    Call call;
    bool stream_call = false;  // the cancel reaches a stream's get_next
    bool commit_sent = false;
  };
  const Case cases[] = {
      {"start-transaction", "ExecuteUpdate", update},
      {"start-query", "streamed SELECT", select, false},
      {"start-query", "ExecuteUpdate", update},
      {"query-status", "ExecuteUpdate", update},
      {"get-data", "collected execute", collected},
      {"get-data", "streamed SELECT", select, true},
      {"finish-query", "ExecuteUpdate", update},
      {"finish-query", "collected execute", collected},
      {"finish-query", "streamed SELECT", select, true},
      {"commit", "ExecuteUpdate", update, false, true},
      {"commit", "streamed SELECT", select, true, true},
      {"table-stats", "ingestion", ingest},
      {"create-table", "ingestion", create},
      {"drop-table", "ingestion", replace},
      {"insert-rows", "ingestion", ingest},
      {"commit", "ingestion", ingest, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.call_name) + " held in " + c.held);
    open({});
    emu().add_fault({{"kind", c.held}, {"action", "hold"}, {"times", nullptr}});
    // The server holds the reply, and the host waits in the call the case names:
    // the fetchers ask for data before the execution has returned the stream.
    const auto host_waits = [&] {
      emu().wait_for_held(c.held);
      if (c.stream_call) eventually([&] { return reading_stream.load(); });
    };
    const Ended ended = cancel_during([&] { return c.call(*this); }, host_waits);
    const bool stream_call = c.stream_call;
    if (c.commit_sent) {
      expect_outcome_unknown(ended, stream_call);
    } else {
      expect_canceled(ended, stream_call);
    }
    release_held(c.held);
    api.run(api->StatementRelease, &stmt);
    // Also what a start request given up at the cancel opened after all.
    expect_nothing_left_open();
    const bool writes = std::string(c.call_name) != "streamed SELECT";
    if (writes) {
      EXPECT_EQ(stored_rows(), c.commit_sent ? 3 : 0);
    }
  }
}

// The server stops answering altogether (its process is stopped): the cancel
// and the call it ends still return at once.
TEST_F(StopPathsTest, ACancelEndsACallToAStoppedServer) {
  for (const char* stop_after : {"start-transaction", "start-query"}) {
    SCOPED_TRACE(std::string("server stopped after ") + stop_after);
    open({});
    emu().add_fault({{"kind", stop_after}, {"action", "delay"}, {"ms", 300}});
    const Ended ended = cancel_during([&] { return update(kInsert); },
                                      [&] {
                                        emu().wait_for_request(stop_after);
                                        ::kill(emu().pid(), SIGSTOP);
                                        std::this_thread::sleep_for(500ms);
                                      });
    ::kill(emu().pid(), SIGCONT);
    expect_canceled(ended, false);
    api.run(api->StatementRelease, &stmt);
    EXPECT_EQ(stored_rows(), 0);
    expect_nothing_left_open();
  }
}

// Nothing run yet: nothing to cancel. After the end: the cancel changes nothing.
TEST_F(StopPathsTest, ACancelBeforeOrAfterAnExecutionChangesNothing) {
  use_statement_for(false);
  auto o = api.run(api->StatementCancel, &stmt);
  EXPECT_EQ(o.status, ADBC_STATUS_INVALID_STATE);
  EXPECT_EQ(o.message, "No query to cancel");
  const Ended ended = update(kInsert);
  EXPECT_EQ(ended.code, ADBC_STATUS_OK) << ended.message;
  EXPECT_EQ(api.run(api->StatementCancel, &stmt).status, ADBC_STATUS_OK);
  EXPECT_EQ(stored_rows(), 3);
  EXPECT_TRUE(emu().requests("rollback").empty());
  const Ended again = update(kInsert);
  EXPECT_EQ(again.code, ADBC_STATUS_OK) << again.message;
  EXPECT_EQ(stored_rows(), 6);
}

// Manual mode: a cancel ends the call; the connection's transaction stays open
// for the host to commit or roll back, with what the server ran of the cancelled
// statement, also when the cancel gave up the statement's start.
TEST_F(StopPathsTest, ACancelInManualModeLeavesTheTransactionToTheHost) {
  struct Case {
    const char* name;
    json fault;
    std::function<Ended(StopPathsTest&)> call;
  };
  const Case cases[] = {
      {"an ingestion's insert delayed", {{"kind", "insert-rows"}, {"action", "delay"}, {"ms", 3000}},
       [](StopPathsTest& t) { return t.ingest("adbc.ingest.mode.append"); }},
      {"a query's start held", {{"kind", "start-query"}, {"action", "hold"}},
       [](StopPathsTest& t) { return t.update(kInsert); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open({}, /*autocommit=*/false);
    EXPECT_EQ(update(kInsert).code, ADBC_STATUS_OK);
    emu().add_fault(c.fault);
    const std::string held = c.fault["kind"];
    const bool holds = c.fault["action"] == "hold";
    const Ended ended = cancel_during([&] { return c.call(*this); },
                                      [&] {
                                        holds ? emu().wait_for_held(held)
                                              : emu().wait_for_request(held);
                                      });
    expect_canceled(ended, false);
    // Once answered, the held or delayed request has run on the server.
    release_held(held);
    EXPECT_EQ(open_transactions(), 1u);
    // The cancelled statement is finished on the server; the transaction stays.
    EXPECT_TRUE(eventually([] { return unfinished_queries() == 0; }));
    EXPECT_EQ(open_transactions(), 1u);
    EXPECT_EQ(api.run(api->ConnectionCommit, &conn).status, ADBC_STATUS_OK);
    // The cancelled statement's rows were committed with the first one's, each once.
    EXPECT_EQ(stored_rows(), 6);
    expect_nothing_left_open();
  }
}

// A failed auto-commit leaves no transaction open on the server once the
// statement's operation is over, however the commit failed.
TEST_F(StopPathsTest, AFailedAutoCommitLeavesNoOpenTransaction) {
  struct Case {
    json fault;
    int status;
    const char* text;
  };
  const Case cases[] = {
      {{{"action", "error"}, {"status", 500}, {"code", "InternalError"}},
       ADBC_STATUS_INTERNAL,
       "InternalError"},
      {{{"action", "error"}, {"status", 409}, {"code", "TransactionConflict"}},
       ADBC_STATUS_INTERNAL,
       "TransactionConflict"},
      {{{"action", "reset-after"}}, ADBC_STATUS_IO, kUnknownText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault.dump());
    open({{"zerv.db.retry.max_attempts", "0"}});
    json fault = c.fault;
    fault["kind"] = "commit";
    fault["times"] = nullptr;
    emu().add_fault(fault);
    for (int i = 0; i < 3; ++i) {
      const Ended by_query = update(kInsert);
      EXPECT_EQ(by_query.code, c.status) << by_query.message;
      EXPECT_THAT(by_query.message, HasSubstr(c.text));
    }
    const Ended by_ingestion = ingest("adbc.ingest.mode.append");
    EXPECT_EQ(by_ingestion.code, c.status) << by_ingestion.message;
    api.run(api->StatementRelease, &stmt);
    expect_no_open_transaction();
  }
}

// Manual mode: a transaction the host rolled back is never committed, even when
// the server did not hear the rollback; the connection works again afterwards.
TEST_F(StopPathsTest, AFailedManualRollbackIsNeverCommitted) {
  struct Case {
    const char* name;
    std::function<void(StopPathsTest&)> after_failed_rollback;
    int64_t stored;
  };
  const Case cases[] = {
      {"commit",
       [](StopPathsTest& t) {
         auto o = t.api.run(t.api->ConnectionCommit, &t.conn);
         EXPECT_EQ(o.status, ADBC_STATUS_INTERNAL);
         EXPECT_THAT(o.message, HasSubstr("was not committed"));
       },
       0},
      {"rollback again",
       [](StopPathsTest& t) {
         EXPECT_EQ(t.api.run(t.api->ConnectionRollback, &t.conn).status, ADBC_STATUS_OK);
       },
       0},
      {"a new query, then commit",
       [](StopPathsTest& t) {
         EXPECT_EQ(t.update(kInsert).code, ADBC_STATUS_OK);
         EXPECT_EQ(t.api.run(t.api->ConnectionCommit, &t.conn).status, ADBC_STATUS_OK);
       },
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open({{"zerv.db.retry.max_attempts", "0"}}, /*autocommit=*/false);
    EXPECT_EQ(update(kInsert).code, ADBC_STATUS_OK);
    emu().add_fault({{"kind", "rollback"}, {"action", "error"}, {"status", 500}});
    EXPECT_EQ(api.run(api->ConnectionRollback, &conn).status, ADBC_STATUS_INTERNAL);
    c.after_failed_rollback(*this);
    EXPECT_EQ(stored_rows(), c.stored);
    // The connection works again.
    EXPECT_EQ(update(kInsert).code, ADBC_STATUS_OK);
    EXPECT_EQ(api.run(api->ConnectionCommit, &conn).status, ADBC_STATUS_OK);
    EXPECT_EQ(stored_rows(), c.stored + 3);
    expect_no_open_transaction();
  }
}

// Manual mode: a statement that fails while it runs aborts the server's
// transaction; its commit is refused and nothing of it is stored, the host's
// rollback ends it and the connection works again.
TEST_F(StopPathsTest, AnAbortedManualTransactionIsNeverCommitted) {
  open({{"zerv.db.retry.max_attempts", "0"}}, /*autocommit=*/false);
  EXPECT_EQ(update(kInsert).code, ADBC_STATUS_OK);
  EXPECT_NE(collected("SELECT CAST(chr(120) AS INTEGER)").code, ADBC_STATUS_OK);
  auto commit = api.run(api->ConnectionCommit, &conn);
  EXPECT_NE(commit.status, ADBC_STATUS_OK);
  EXPECT_THAT(commit.message, HasSubstr("TransactionConflict"));
  EXPECT_EQ(api.run(api->ConnectionRollback, &conn).status, ADBC_STATUS_OK);
  EXPECT_EQ(stored_rows(), 0);
  EXPECT_EQ(update(kInsert).code, ADBC_STATUS_OK);
  EXPECT_EQ(api.run(api->ConnectionCommit, &conn).status, ADBC_STATUS_OK);
  EXPECT_EQ(stored_rows(), 3);
  expect_no_open_transaction();
}

// Manual mode: a commit whose reply was lost has an unknown outcome (IO, never
// retried); the server's answer that the transaction is gone empties the slot.
// Either way the next operation starts a new transaction.
TEST_F(StopPathsTest, ALostCommitReplyOrAMissingTransactionStartsAFreshOne) {
  open({{"zerv.db.retry.max_attempts", "0"}}, /*autocommit=*/false);
  EXPECT_EQ(update(kInsert).code, ADBC_STATUS_OK);
  emu().add_fault({{"kind", "commit"}, {"action", "reset-after"}});
  auto o = api.run(api->ConnectionCommit, &conn);
  EXPECT_EQ(o.status, ADBC_STATUS_IO);
  EXPECT_THAT(o.message, HasSubstr(kUnknownText));
  EXPECT_EQ(emu().requests("commit").size(), 1u);
  EXPECT_EQ(stored_rows(), 3);
  EXPECT_EQ(update(kInsert).code, ADBC_STATUS_OK);
  EXPECT_EQ(api.run(api->ConnectionCommit, &conn).status, ADBC_STATUS_OK);
  EXPECT_EQ(stored_rows(), 6);

  for (const char* kind : {"start-query", "commit", "rollback"}) {
    SCOPED_TRACE(std::string("NoSuchTransaction on ") + kind);
    EXPECT_EQ(update(kInsert).code, ADBC_STATUS_OK);
    const size_t started = emu().requests("start-transaction").size();
    emu().add_fault({{"kind", kind},
                     {"action", "error"},
                     {"status", 404},
                     {"code", "NoSuchTransaction"}});
    if (std::string(kind) == "start-query") {
      EXPECT_NE(update(kInsert).code, ADBC_STATUS_OK);
    } else {
      auto* end =
          std::string(kind) == "commit" ? api->ConnectionCommit : api->ConnectionRollback;
      EXPECT_NE(api.run(end, &conn).status, ADBC_STATUS_OK);
    }
    EXPECT_EQ(update(kInsert).code, ADBC_STATUS_OK);
    EXPECT_EQ(emu().requests("start-transaction").size(), started + 1);
    EXPECT_EQ(api.run(api->ConnectionRollback, &conn).status, ADBC_STATUS_OK);
  }
}

// Releases and the ends a cancel causes stop retrying at their bound: a pause
// between attempts does not outlast it. The server asks the query's finish to
// slow down twice; the second pause (8 s) would outlast the bound, so the query's
// keepalive thread gives its finish up at the bound and is gone, and the finish
// sent again in the background goes through then. Nothing is sent after it.
TEST_F(StopPathsTest, RetryPausesEndAtTheReleaseBound) {
  const auto finished = [] {
    for (const json& entry : emu().requests("finish-query")) {
      if (entry["status"] == 204) return true;
    }
    return false;
  };
  const auto keepalive_threads = [] {
    return test_support::thread_names().count("keepalive-threa");
  };
  for (const bool cancel_first : {false, true}) {
    SCOPED_TRACE(cancel_first ? "cancel, then release" : "release");
    open({{"zerv.db.retry.initial_delay_millis", "4000"}});
    emu().configure({{"rowsPerBatch", 1000}});
    emu().add_fault({{"kind", "finish-query"}, {"action", "slowdown"}, {"times", 2}});
    use_statement_for(false);
    ASSERT_EQ(api.run(api->StatementSetSqlQuery, &stmt, "SELECT i FROM range(20000) t(i)")
                  .status,
              ADBC_STATUS_OK);
    ArrowArrayStream stream{};
    ASSERT_EQ(api.run(api->StatementExecuteQuery, &stmt, &stream, nullptr).status,
              ADBC_STATUS_OK);
    ArrowArray batch{};
    ASSERT_EQ(stream.get_next(&stream, &batch), 0);
    batch.release(&batch);
    ASSERT_EQ(keepalive_threads(), 1u);
    const auto start = Clock::now();
    if (cancel_first) {
      EXPECT_EQ(api.run(api->StatementCancel, &stmt).status, ADBC_STATUS_OK);
    }
    stream.release(&stream);
    const auto bound = cancel_first ? adbc::bounds::kCanceledEnding
                                    : adbc::bounds::kReleaseWait;
    EXPECT_LT(Clock::now() - start, cancel_first ? kPrompt : 7s);
    const bool ended_in_time = eventually(
        [&] { return finished() && keepalive_threads() == 0; },
        std::chrono::duration_cast<std::chrono::milliseconds>(start + bound + kPrompt -
                                                              Clock::now()));
    EXPECT_TRUE(ended_in_time)
        << "the query's finish outlasted its bound: "
        << (finished() ? "" : "not finished on the server; ")
        << keepalive_threads() << " keepalive thread(s); requests: " << emu().request_story();
    close();
    EXPECT_EQ(emu().requests("finish-query").size(), 3u) << emu().request_story();
  }
}

// A cancel at any moment of an auto-commit insert, with the server answering at
// once: the host is told what the server keeps, and once everything is released
// nothing is left open on the server, also when the cancel gave up a start
// request whose reply was still on its way.
TEST_F(StopPathsTest, ACancelAtAnyMomentLeavesNothingOpen) {
  use_statement_for(false);  // before any cancel can reach it
  int64_t reported_stored = 0;
  for (const auto delay : {0ms, 1ms, 2ms, 3ms, 5ms, 8ms, 13ms, 21ms}) {
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE("cancel after " + std::to_string(delay.count()) + " ms");
      std::atomic<Clock::rep> canceled_at{0};
      std::thread canceller([&] {
        std::this_thread::sleep_for(delay);
        canceled_at = Clock::now().time_since_epoch().count();
        api->StatementCancel(&stmt, nullptr);
      });
      const Ended ended = update(kInsert);
      canceller.join();
      if (ended.code == ADBC_STATUS_OK) {
        reported_stored += 3;
      } else {
        EXPECT_EQ(ended.code, ADBC_STATUS_CANCELLED) << ended.message;
      }
      EXPECT_LT(Clock::now() - Clock::time_point(Clock::duration(canceled_at.load())),
                kPrompt);
      EXPECT_EQ(stored_rows(), reported_stored);
    }
  }
  close();
  expect_nothing_left_open();
}

// The server refuses the ends that a failed or cancelled operation sends: they
// are sent again in the background until the server has ended what they end.
TEST_F(StopPathsTest, RefusedEndsAreSentAgainUntilTheyHaveEnded) {
  const json refused = {{"action", "error"}, {"status", 500}};
  struct Case {
    const char* name;
    std::vector<json> faults;
    std::function<Ended(StopPathsTest&)> call;
    int status;
    const char* ended_kind;  // the request that must be sent again
  };
  const Case cases[] = {
      {"a refused commit, its rollback refused once",
       {{{"kind", "commit"}}, {{"kind", "rollback"}}},
       [](StopPathsTest& t) { return t.update(kInsert); },
       ADBC_STATUS_INTERNAL,
       "rollback"},
      {"a failed ingestion, its rollback refused twice",
       {{{"kind", "insert-rows"}}, {{"kind", "rollback"}, {"times", 2}}},
       [](StopPathsTest& t) { return t.ingest("adbc.ingest.mode.append"); },
       ADBC_STATUS_INTERNAL,
       "rollback"},
      {"a cancel, its rollback refused twice",
       {{{"kind", "rollback"}, {"times", 2}}},
       [](StopPathsTest& t) {
         emu().add_fault({{"kind", "query-status"}, {"action", "delay"}, {"ms", 2000}});
         return t.cancel_during([&t] { return t.update(kInsert); },
                                [] { emu().wait_for_request("query-status"); });
       },
       ADBC_STATUS_CANCELLED,
       "rollback"},
      {"a released stream, its finish-query refused",
       {{{"kind", "finish-query"}, {"times", 3}}},
       [](StopPathsTest& t) {
         t.use_statement_for(false);
         EXPECT_EQ(t.api.run(t.api->StatementSetSqlQuery, &t.stmt,
                             "SELECT i FROM range(20000) t(i)")
                       .status,
                   ADBC_STATUS_OK);
         ArrowArrayStream stream{};
         auto o = t.api.run(t.api->StatementExecuteQuery, &t.stmt, &stream, nullptr);
         if (o.status == ADBC_STATUS_OK) stream.release(&stream);
         return Ended{o.status, o.message};
       },
       ADBC_STATUS_OK,
       "finish-query"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open({{"zerv.db.retry.max_attempts", "0"}});
    emu().configure({{"rowsPerBatch", 1000}});
    for (json fault : c.faults) {
      fault.update(refused);
      emu().add_fault(fault);
    }
    const Ended ended = c.call(*this);
    EXPECT_EQ(ended.code, c.status) << ended.message;
    expect_nothing_left_open();
    EXPECT_GT(emu().requests(c.ended_kind).size(), 1u);
    EXPECT_EQ(stored_rows(), 0);
  }
}

// How long `call` took. One still running at the prompt bound waits for what the
// server holds: the server then lets its held replies go, so that the test fails
// at once rather than when the call gives up waiting.
Clock::duration time_against_prompt(const std::function<void()>& call) {
  std::promise<void> returned;
  std::thread watcher([done = returned.get_future()] {
    if (done.wait_for(kPrompt) == std::future_status::timeout) {
      emu().control("DELETE", "/faults");
    }
  });
  const auto start = Clock::now();
  call();
  const auto took = Clock::now() - start;
  returned.set_value();
  watcher.join();
  return took;
}

// No host call waits for the end of an earlier operation: the rollback of a
// refused commit, held by the server, neither delays the statement's next
// execution nor its cancel, nor the reading and release of a stream.
TEST_F(StopPathsTest, NoCallWaitsForTheEndOfAnEarlierOperation) {
  open({{"zerv.db.retry.max_attempts", "0"}});
  emu().add_fault({{"kind", "rollback"}, {"action", "hold"}, {"times", nullptr}});
  emu().add_fault({{"kind", "commit"}, {"action", "error"}, {"status", 500}, {"times", 2}});
  Ended ended;
  auto took = time_against_prompt([&] { ended = update(kInsert); });
  EXPECT_EQ(ended.code, ADBC_STATUS_INTERNAL) << ended.message;
  ASSERT_LT(took, kPrompt) << "the update waited for its rollback";
  ASSERT_TRUE(emu().wait_for_held("rollback"));

  // The same statement again, cancelled while its start is held.
  emu().add_fault({{"kind", "start-query"}, {"action", "hold"}});
  expect_canceled(cancel_during([&] { return update(kInsert); },
                                [] { emu().wait_for_held("start-query"); }),
                  false);
  ASSERT_FALSE(HasFailure());

  // A stream whose commit is refused: its end reports the refusal, neither its
  // reading nor its release waits for the held rollbacks.
  took = time_against_prompt([&] { ended = streamed("SELECT i FROM range(3000) t(i)"); });
  EXPECT_EQ(ended.code, EIO) << ended.message;
  ASSERT_LT(took, kPrompt) << "the stream waited for its rollback";
  took = time_against_prompt([&] { api.run(api->StatementRelease, &stmt); });
  ASSERT_LT(took, kPrompt) << "the release waited for a rollback";

  emu().control("DELETE", "/faults");
  release_held();
  expect_nothing_left_open();
  EXPECT_EQ(stored_rows(), 0);
}

// Manual mode: after a commit whose outcome is unknown, the next commit sends
// the commit of the same transaction again. No call reports success for rows
// the server did not store, and the connection works afterwards.
TEST_F(StopPathsTest, ACommitAfterAnUnknownOutcomeNeverClaimsRowsItDidNotStore) {
  const json lost = {{"kind", "commit"}, {"action", "reset"}};  // never processed
  const json lost_after = {{"kind", "commit"}, {"action", "reset-after"}};  // processed
  const json refused = {{"kind", "commit"}, {"action", "error"}, {"status", 500}};
  struct Case {
    const char* name;
    json first_fault;
    json second_fault;  // null: none
    bool second_is_rollback;
    int second_status;
    int64_t stored_after_second;
  };
  const Case cases[] = {
      {"not committed, committed again", lost, nullptr, false, ADBC_STATUS_OK, 3},
      {"committed, found gone", lost_after, nullptr, false, ADBC_STATUS_IO, 3},
      {"not committed, then refused", lost, refused, false, ADBC_STATUS_INTERNAL, 0},
      {"not committed, then rolled back", lost, nullptr, true, ADBC_STATUS_OK, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open({{"zerv.db.retry.max_attempts", "0"}}, /*autocommit=*/false);
    EXPECT_EQ(update(kInsert).code, ADBC_STATUS_OK);
    emu().add_fault(c.first_fault);
    expect_outcome_unknown(
        [&] {
          auto o = api.run(api->ConnectionCommit, &conn);
          return Ended{o.status, o.message};
        }(),
        false);
    if (!c.second_fault.is_null()) emu().add_fault(c.second_fault);
    auto second =
        api.run(c.second_is_rollback ? api->ConnectionRollback : api->ConnectionCommit, &conn);
    EXPECT_EQ(second.status, c.second_status) << second.message;
    if (c.second_status == ADBC_STATUS_IO) {
      EXPECT_THAT(second.message, HasSubstr("earlier commit may have committed"));
    }
    EXPECT_EQ(stored_rows(), c.stored_after_second);
    // Whatever is left commits now or is gone; the connection works.
    EXPECT_EQ(api.run(api->ConnectionCommit, &conn).status, ADBC_STATUS_OK);
    const int64_t stored = stored_rows();
    EXPECT_EQ(update(kInsert).code, ADBC_STATUS_OK);
    EXPECT_EQ(api.run(api->ConnectionCommit, &conn).status, ADBC_STATUS_OK);
    EXPECT_EQ(stored_rows(), stored + 3);
    expect_nothing_left_open();
  }
}

// Manual mode: whichever of an operation's requests, on whichever thread, is
// answered that the connection's transaction is gone, the work done in it is
// lost with it. The next statement starts a new transaction; the next commit
// fails saying so and rolls back what was done since, so that no part of the
// transaction is ever reported committed; a rollback in its place succeeds.
// Either way the connection works afterwards.
TEST_F(StopPathsTest, AManualTransactionTheServerLostIsNeverReportedCommitted) {
  const auto statistics = [](StopPathsTest& t) {
    ArrowArrayStream stream{};
    auto o = t.api.run(t.api->ConnectionGetStatistics, &t.conn, "verodo", "bucket/s", "t",
                       char{1}, &stream);
    if (stream.release != nullptr) stream.release(&stream);
    return Ended{o.status, o.message};
  };
  const auto objects = [](StopPathsTest& t) {
    ArrowArrayStream stream{};
    auto o = t.api.run(t.api->ConnectionGetObjects, &t.conn, ADBC_OBJECT_DEPTH_ALL, "verodo",
                       nullptr, nullptr, nullptr, nullptr, &stream);
    if (stream.release != nullptr) stream.release(&stream);
    return Ended{o.status, o.message};
  };
  const auto select = [](StopPathsTest& t) {
    return t.streamed("SELECT i FROM range(3000) t(i)");
  };
  struct Case {
    const char* kind;
    std::function<Ended(StopPathsTest&)> call;
    int fails_with;  // the call's ADBC status or stream errno; 0: it succeeds
    bool without_table = false;
  };
  const Case cases[] = {
      {"start-query", [](StopPathsTest& t) { return t.update(kInsert); },
       ADBC_STATUS_INTERNAL},
      // The stream's own requests, on the query's threads.
      {"query-status", select, EIO},
      {"get-data", select, EIO},
      {"finish-data", select, EIO},
      {"finish-query", select, 0},
      {"table-stats", [](StopPathsTest& t) { return t.ingest("adbc.ingest.mode.append"); },
       ADBC_STATUS_INTERNAL},
      {"insert-rows", [](StopPathsTest& t) { return t.ingest("adbc.ingest.mode.append"); },
       ADBC_STATUS_INTERNAL},
      {"drop-table", [](StopPathsTest& t) { return t.ingest("adbc.ingest.mode.replace"); },
       ADBC_STATUS_INTERNAL},
      {"create-table", [](StopPathsTest& t) { return t.ingest("adbc.ingest.mode.create"); },
       ADBC_STATUS_INTERNAL, true},
      {"table-stats", statistics, ADBC_STATUS_INTERNAL},
      {"list-schemas", objects, ADBC_STATUS_INTERNAL},
  };
  enum class Then { CommitAfterMoreWork, CommitAtOnce, RollbackAfterMoreWork };
  for (const Then then :
       {Then::CommitAfterMoreWork, Then::CommitAtOnce, Then::RollbackAfterMoreWork}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string("NoSuchTransaction on ") + c.kind + ", then " +
                   (then == Then::CommitAfterMoreWork ? "more work and a commit"
                    : then == Then::CommitAtOnce      ? "a commit"
                                                      : "more work and a rollback"));
      open({{"zerv.db.retry.max_attempts", "0"}, {"zerv.db.default_bucket", "bucket"}},
           /*autocommit=*/false);
      // The transaction sees the tables as they were when it began.
      if (c.without_table) emu().sql("DROP TABLE \"bucket/s\".t");
      emu().sql("CREATE TABLE \"bucket/s\".w (a BIGINT)");
      // The work to lose.
      ASSERT_EQ(update("INSERT INTO \"bucket/s\".w VALUES (7), (8), (9)").code,
                ADBC_STATUS_OK);
      const std::string lost_txid = emu().requests("start-transaction").back()["txid"];

      emu().add_fault({{"kind", c.kind},
                       {"action", "error"},
                       {"status", 404},
                       {"code", "NoSuchTransaction"}});
      const Ended ended = c.call(*this);
      EXPECT_EQ(ended.code, c.fails_with) << ended.message;
      ASSERT_EQ(emu().requests(c.kind).back().value("errorCode", ""), "NoSuchTransaction")
          << emu().request_story();
      // As the server that answered so, which rolled the transaction back.
      emu().control_json("POST", "/transactions/expire", {{"txid", lost_txid}});

      const size_t started = emu().requests("start-transaction").size();
      if (then != Then::CommitAtOnce) {
        emu().sql("CREATE TABLE IF NOT EXISTS \"bucket/s\".t (a BIGINT)");
        EXPECT_EQ(update(kInsert).code, ADBC_STATUS_OK);
        EXPECT_EQ(emu().requests("start-transaction").size(), started + 1)
            << "the lost transaction was used again";
      }
      if (then == Then::RollbackAfterMoreWork) {
        EXPECT_EQ(api.run(api->ConnectionRollback, &conn).status, ADBC_STATUS_OK);
      } else {
        auto o = api.run(api->ConnectionCommit, &conn);
        EXPECT_EQ(o.status, ADBC_STATUS_INTERNAL) << o.message;
        EXPECT_THAT(o.message, HasSubstr("lost on the server"));
        EXPECT_EQ(emu().requests("commit").size(), 0u) << "a commit was sent";
      }
      expect_nothing_left_open();
      EXPECT_EQ(stored_rows("w"), 0);
      EXPECT_EQ(stored_rows(), 0);

      // Afresh: the next transaction commits as usual.
      emu().sql("CREATE TABLE IF NOT EXISTS \"bucket/s\".t (a BIGINT)");
      EXPECT_EQ(update(kInsert).code, ADBC_STATUS_OK);
      EXPECT_EQ(api.run(api->ConnectionCommit, &conn).status, ADBC_STATUS_OK);
      EXPECT_EQ(stored_rows(), 3);
    }
  }
}

// Auto-commit mode: the work itself succeeded, but a request ending it (its
// query's finish-data or finish-query) is answered that the transaction is gone:
// nothing was committed, and the host is told so instead of success.
TEST_F(StopPathsTest, AnAutoCommitWhoseTransactionTheServerLostFails) {
  struct Case {
    const char* name;
    std::function<Ended(StopPathsTest&)> call;
    int fails_with;
  };
  const Case cases[] = {
      {"an insert", [](StopPathsTest& t) { return t.collected(kInsert); },
       ADBC_STATUS_INTERNAL},
      {"a streamed select",
       [](StopPathsTest& t) { return t.streamed("SELECT i FROM range(3000) t(i)"); }, EIO},
  };
  for (const char* kind : {"finish-data", "finish-query"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", NoSuchTransaction on " + kind);
      open({{"zerv.db.retry.max_attempts", "0"}});
      emu().add_fault(
          {{"kind", kind}, {"action", "error"}, {"status", 404}, {"code", "NoSuchTransaction"}});
      const Ended ended = c.call(*this);
      EXPECT_EQ(ended.code, c.fails_with) << ended.message;
      EXPECT_THAT(ended.message, ::testing::AnyOf(HasSubstr("lost on the server"),
                                                  HasSubstr("NoSuchTransaction")));
      EXPECT_EQ(emu().requests("commit").size(), 0u) << "a commit was sent";
      emu().control_json("POST", "/transactions/expire",
                         {{"txid", emu().requests("start-transaction").back()["txid"]}});
      expect_nothing_left_open();
      EXPECT_EQ(stored_rows(), 0);
      // The next operation has a transaction of its own, as usual.
      EXPECT_EQ(update(kInsert).code, ADBC_STATUS_OK);
      EXPECT_EQ(stored_rows(), 3);
    }
  }
}

// Whichever comes first decides: a cancel that comes after the operation has
// failed, while its rollback is still on its way, does not hide the failure.
TEST_F(StopPathsTest, ACancelAfterAFailureReportsTheFailure) {
  struct Case {
    const char* name;
    json fault;
    std::function<Ended(StopPathsTest&)> call;
  };
  const Case cases[] = {
      {"a refused query", nullptr,
       [](StopPathsTest& t) { return t.update("INSERT INTO \"bucket/s\".missing VALUES (1)"); }},
      {"a refused ingestion", {{"kind", "insert-rows"}, {"action", "error"}, {"status", 500}},
       [](StopPathsTest& t) { return t.ingest("adbc.ingest.mode.append"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open({{"zerv.db.retry.max_attempts", "0"}});
    if (!c.fault.is_null()) emu().add_fault(c.fault);
    emu().add_fault({{"kind", "rollback"}, {"action", "hold"}});
    const Ended ended =
        cancel_during([&] { return c.call(*this); }, [] { emu().wait_for_held("rollback"); });
    EXPECT_NE(ended.code, ADBC_STATUS_CANCELLED) << ended.message;
    EXPECT_NE(ended.code, ADBC_STATUS_OK);
    EXPECT_THAT(ended.message, Not(HasSubstr(kCanceledText)));
    release_held("rollback");
    expect_nothing_left_open();
    EXPECT_EQ(stored_rows(), 0);
  }
}

}  // namespace
