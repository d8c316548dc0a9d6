// Statements through the ADBC function table against the server emulator, as a host
// uses them: results over many tickets compared with the emulator's own SQL engine,
// every way a query can end checked in the request log (one finish-query with the
// reason of the end, nothing for the query after it, commit only after a clean end
// in auto-commit mode), failures that must never look like success (a fetcher
// ending by a fault, a refused auto-commit), blocking queries, cancel from another
// thread in every state and racing the statement's release, streams that outlive
// their statement and connection, releases that never wait on the network without
// bound, and runs that must leave no thread or descriptor behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <initializer_list>
#include <iterator>
#include <latch>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "columnar/builder.h"
#include "columnar/c_data.h"
#include "logging/subscriber.h"
#include "protocol/src/messages/query.h"
#include "src/named_thread.h"
#include "tests/adbc/c_api.h"
#include "tests/support/emulator.h"
#include "tests/support/emulator_suite.h"
#include "tests/support/loopback_listener.h"
#include "tests/support/process_counts.h"

namespace {

using namespace std::chrono_literals;
using adbc::testing::CApi;
using nlohmann::json;
using test_support::descriptor_count;
using test_support::eventually;
using test_support::settled_thread_count;
using test_support::thread_count;
using ::testing::HasSubstr;

using protocol::messages::query::FinishQueryReason;

// The reason texts sent with finish-query.
const char* sent_text(FinishQueryReason r) {
  return protocol::messages::query::reason_text(r).data();
}
const char* const kStreamEnded = sent_text(FinishQueryReason::StreamEnded);
const char* const kDropped = sent_text(FinishQueryReason::ReaderDroppedBeforeFinished);
const char* const kCanceled = sent_text(FinishQueryReason::CanceledByUser);
const char* const kInvalidated = sent_text(FinishQueryReason::InvalidatedForNewQuery);
const char* const kClientError = sent_text(FinishQueryReason::ClientError);
const char* const kInvalidResponse = sent_text(FinishQueryReason::InvalidServerResponse);
const char* const kServerError = sent_text(FinishQueryReason::ServerError);

constexpr const char* kLongQuery = "SELECT i FROM range(20000) t(i)";

// Whether the server has answered a finish-query of the query and a commit or
// rollback of its transaction.
bool ended_on_server(const json& log, uint64_t request_id) {
  const json id = std::to_string(request_id);
  json txid;
  bool finished = false;
  for (const json& entry : log) {
    if (entry.value("queryReqId", json()) != id) continue;
    if (entry["kind"] == "start-query") txid = entry.value("txid", json());
    finished = finished || (entry["kind"] == "finish-query" && test_support::answered(entry));
  }
  return finished && std::any_of(log.begin(), log.end(), [&](const json& entry) {
           return !txid.is_null() && entry.value("txid", json()) == txid &&
                  (entry["kind"] == "commit" || entry["kind"] == "rollback") &&
                  test_support::answered(entry);
         });
}

using Row = std::vector<std::optional<std::string>>;

// ---- reading a C stream as a host does ----

bool is_valid(const ArrowArray& array, int64_t row) {
  const auto* validity = static_cast<const uint8_t*>(array.buffers[0]);
  if (array.null_count == 0 || validity == nullptr) return true;
  const int64_t bit = array.offset + row;
  return (validity[bit / 8] >> (bit % 8)) & 1;
}

// One cell as text, in the form the emulator's SQL control call gives it.
std::optional<std::string> cell(const ArrowSchema& field, const ArrowArray& array,
                                int64_t row) {
  if (!is_valid(array, row)) return std::nullopt;
  const int64_t i = array.offset + row;
  const std::string format = field.format;
  if (format == "l")
    return std::to_string(static_cast<const int64_t*>(array.buffers[1])[i]);
  if (format == "i")
    return std::to_string(static_cast<const int32_t*>(array.buffers[1])[i]);
  if (format == "u") {
    const auto* offsets = static_cast<const int32_t*>(array.buffers[1]);
    const auto* data = static_cast<const char*>(array.buffers[2]);
    return std::string(data + offsets[i], data + offsets[i + 1]);
  }
  return "<" + format + ">";
}

struct Drained {
  std::vector<std::string> columns;  // "name:format"
  std::vector<std::vector<Row>> batches;
  int error = 0;  // errno of the call that failed
  std::string message;
  bool ended = false;

  size_t rows() const {
    size_t n = 0;
    for (const auto& b : batches) n += b.size();
    return n;
  }
};

// Reads at most `max_batches` batches (all when negative), stopping at an error.
Drained drain(ArrowArrayStream& stream, int max_batches = -1) {
  Drained out;
  ArrowSchema schema{};
  out.error = stream.get_schema(&stream, &schema);
  if (out.error != 0) {
    out.message = stream.get_last_error(&stream);
    return out;
  }
  for (int64_t c = 0; c < schema.n_children; ++c) {
    out.columns.push_back(std::string(schema.children[c]->name) + ":" +
                          schema.children[c]->format);
  }
  while (max_batches < 0 || static_cast<int>(out.batches.size()) < max_batches) {
    ArrowArray batch{};
    out.error = stream.get_next(&stream, &batch);
    if (out.error != 0) {
      const char* message = stream.get_last_error(&stream);
      out.message = message ? message : "";
      break;
    }
    if (batch.release == nullptr) {
      out.ended = true;
      break;
    }
    std::vector<Row> rows(batch.length);
    for (int64_t r = 0; r < batch.length; ++r) {
      for (int64_t c = 0; c < batch.n_children; ++c) {
        rows[r].push_back(cell(*schema.children[c], *batch.children[c], r));
      }
    }
    out.batches.push_back(std::move(rows));
    batch.release(&batch);
  }
  schema.release(&schema);
  return out;
}

// A stream that has failed stays failed: a host that asks again gets the same
// error, never a clean end.
void expect_failure_repeats(ArrowArrayStream& stream, const Drained& failed) {
  for (int again = 0; again < 2; ++again) {
    ArrowArray batch{};
    EXPECT_EQ(stream.get_next(&stream, &batch), failed.error);
    EXPECT_EQ(batch.release, nullptr);
    const char* message = stream.get_last_error(&stream);
    EXPECT_EQ(message ? message : "", failed.message);
  }
}

std::vector<Row> engine_rows(const json& reply) {
  std::vector<Row> rows;
  for (const auto& r : reply["rows"]) {
    Row row;
    for (const auto& v : r) {
      if (v.is_null()) {
        row.push_back(std::nullopt);
      } else {
        row.push_back(v.is_string() ? v.get<std::string>() : v.dump());
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

class StatementEmulatorTest : public test_support::LoggedEmulatorSuite {
 public:  // the case table of EveryEndSendsOneFinishQuery drives the fixture
  void SetUp() override {
    emu().reset();
    ASSERT_EQ(api.init_database(db, database_options()).status, ADBC_STATUS_OK);
    auto o = api.init_connection(conn, db);
    ASSERT_EQ(o.status, ADBC_STATUS_OK) << o.message;
  }
  void TearDown() override {
    if (conn.private_data != nullptr) api.run(api->ConnectionRelease, &conn);
    if (db.private_data != nullptr) api.run(api->DatabaseRelease, &db);
  }

  AdbcStatement statement(const std::string& sql) {
    AdbcStatement stmt{};
    EXPECT_EQ(api.run(api->StatementNew, &conn, &stmt).status, ADBC_STATUS_OK);
    auto o = api.run(api->StatementSetSqlQuery, &stmt, sql.c_str());
    EXPECT_EQ(o.status, ADBC_STATUS_OK) << o.message;
    return stmt;
  }

  ArrowArrayStream execute(AdbcStatement& stmt) {
    ArrowArrayStream stream{};
    int64_t rows = 0;
    auto o = api.run(api->StatementExecuteQuery, &stmt, &stream, &rows);
    EXPECT_EQ(o.status, ADBC_STATUS_OK) << o.message;
    return stream;
  }

  void release(AdbcStatement& stmt) {
    EXPECT_EQ(api.run(api->StatementRelease, &stmt).status, ADBC_STATUS_OK);
  }

  // Runs `sql` on a statement of its own and reads the whole result: the query's
  // request id and what was read.
  std::pair<uint64_t, Drained> read_query(const std::string& sql) {
    AdbcStatement stmt = statement(sql);
    ArrowArrayStream stream = execute(stmt);
    const uint64_t id = last_request_id(stmt);
    Drained got = drain(stream);
    stream.release(&stream);
    release(stmt);
    return {id, std::move(got)};
  }

  // The server's request id of the statement's latest query, read from
  // "zerv.db.last_query_id" ("QueryId(req_id = 0x1f, vip_id = 2)").
  uint64_t last_request_id(AdbcStatement& stmt) {
    char buffer[128];
    size_t length = sizeof(buffer);
    auto o =
        api.run(api->StatementGetOption, &stmt, "zerv.db.last_query_id", buffer, &length);
    EXPECT_EQ(o.status, ADBC_STATUS_OK) << o.message;
    const std::string text(buffer, length - 1);
    const auto at = text.find("req_id = 0x");
    EXPECT_NE(at, std::string::npos) << text;
    return std::stoull(text.substr(at + 11), nullptr, 16);
  }

  // One finish-query with `reason`, no status, data or finish-data request after
  // it, and a commit of the query's transaction after a clean end, a rollback
  // otherwise. A query that did not end cleanly is ended by its keepalive thread,
  // which a release stops waiting for after a cancel: the log is read once the
  // server has answered the query's finish and its transaction's end (or after a
  // bounded wait).
  void expect_query_log(uint64_t request_id, const std::string& reason) const {
    SCOPED_TRACE("query " + std::to_string(request_id) + " ending with " + reason);
    json log;
    eventually([&] {
      log = emu().requests();
      return ended_on_server(log, request_id);
    });
    std::string txid;
    int finishes = 0;
    std::vector<json> late;  // the query's requests logged after its finish-query
    for (const auto& entry : log) {
      if (entry.value("queryReqId", json()) != json(std::to_string(request_id))) continue;
      const std::string kind = entry["kind"];
      if (kind == "start-query") txid = entry.value("txid", "");
      if (kind == "finish-query") {
        ++finishes;
        EXPECT_EQ(entry["body"]["reason"]["text"], reason);
      } else if (kind == "query-status" || kind == "get-data" || kind == "finish-data") {
        if (finishes > 0) late.push_back(entry);
      }
    }
    EXPECT_EQ(finishes, 1);
    ASSERT_FALSE(txid.empty()) << "no start-query";
    int commits = 0;
    int rollbacks = 0;
    int64_t transaction_end = std::numeric_limits<int64_t>::max();
    for (const auto& entry : log) {
      if (entry.value("txid", json()) != json(txid)) continue;
      commits += entry["kind"] == "commit";
      rollbacks += entry["kind"] == "rollback";
      if (entry["kind"] == "commit" || entry["kind"] == "rollback") {
        transaction_end = std::min<int64_t>(transaction_end, entry["seq"]);
      }
    }
    for (const auto& entry : late) {
      EXPECT_TRUE(test_support::maybe_sent_before_finish(log, entry, transaction_end))
          << entry["kind"] << " after finish-query";
    }
    const bool clean = reason == kStreamEnded;
    EXPECT_EQ(commits, clean ? 1 : 0);
    EXPECT_EQ(rollbacks, clean ? 0 : 1);
  }

  CApi api;
  AdbcDatabase db{};
  AdbcConnection conn{};
};

TEST_F(StatementEmulatorTest, ResultsOverManyTicketsMatchTheEngine) {
  emu().configure({{"rowsPerBatch", 7}, {"batchesPerChunk", 2}, {"ticketsPerQuery", 4}});
  const std::string sql =
      "SELECT i, 'v' || i AS s, CASE WHEN i % 5 = 0 THEN NULL ELSE i * 3 END AS n, "
      "CAST(i AS INTEGER) AS small FROM range(600) t(i)";
  std::vector<Row> expected = engine_rows(emu().sql(sql));
  ASSERT_EQ(expected.size(), 600u);

  const auto [id, got] = read_query(sql);
  ASSERT_TRUE(got.ended) << got.message;
  EXPECT_EQ(got.columns, (std::vector<std::string>{"i:l", "s:u", "n:l", "small:i"}));
  EXPECT_GT(got.batches.size(), 80u);
  // Tickets are read in parallel, so only each batch keeps the engine's order.
  std::vector<Row> all;
  for (const auto& batch : got.batches) {
    for (size_t r = 1; r < batch.size(); ++r) {
      EXPECT_EQ(std::stoll(*batch[r][0]), std::stoll(*batch[r - 1][0]) + 1);
    }
    all.insert(all.end(), batch.begin(), batch.end());
  }
  std::sort(all.begin(), all.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(all, expected);
  expect_query_log(id, kStreamEnded);
}

// Where each ticket's run of a query's result begins, in rows, followed by the
// result's length: the emulator gives each ticket whole chunks of the result in
// order, and reports how many it gave each ticket.
std::vector<size_t> ticket_starts(const test_support::Emulator& emu, uint64_t request_id,
                                  size_t rows_per_chunk, size_t total_rows) {
  std::vector<size_t> starts;
  const json state = emu.control_json("GET", "/state");
  for (const auto& query : state["queries"]) {
    if (query["queryId"]["req_id"] != std::to_string(request_id)) continue;
    size_t start = 0;
    for (const auto& ticket : query["tickets"]) {
      starts.push_back(start);
      start =
          std::min(total_rows, start + ticket["chunks"].get<size_t>() * rows_per_chunk);
    }
  }
  starts.push_back(total_rows);
  return starts;
}

// The fetchers take the tickets of a result in any order and hand on each batch
// as it arrives, so the batches of different tickets interleave: an ORDER BY holds
// only within each ticket. Each ticket's batches come in their order with nothing
// left out, every row arrives exactly once, and with one ticket the whole order
// holds.
TEST_F(StatementEmulatorTest, OrderHoldsWithinEachTicket) {
  constexpr size_t kRowsPerBatch = 997;
  constexpr size_t kBatchesPerChunk = 2;
  const std::string sql = "SELECT i FROM range(200000) t(i) ORDER BY i DESC";
  const std::vector<Row> ordered = engine_rows(emu().sql(sql));
  ASSERT_EQ(ordered.size(), 200000u);
  std::map<std::string, size_t> place;  // a value's place in the ordered result
  for (size_t p = 0; p < ordered.size(); ++p) place[*ordered[p][0]] = p;

  for (int tickets : {1, 3}) {
    SCOPED_TRACE(std::to_string(tickets) + " tickets");
    emu().reset();
    emu().configure({{"rowsPerBatch", kRowsPerBatch},
                     {"batchesPerChunk", kBatchesPerChunk},
                     {"ticketsPerQuery", tickets}});
    const auto [id, got] = read_query(sql);
    ASSERT_TRUE(got.ended) << got.message;

    const std::vector<size_t> starts =
        ticket_starts(emu(), id, kRowsPerBatch * kBatchesPerChunk, ordered.size());
    ASSERT_EQ(starts.size(), static_cast<size_t>(tickets) + 1);
    std::vector<size_t> next(starts.begin(), starts.end() - 1);  // per ticket
    std::vector<int> arrivals(ordered.size());                   // per row
    for (const auto& batch : got.batches) {
      ASSERT_FALSE(batch.empty());
      const size_t first = place.at(*batch[0][0]);
      const size_t ticket =
          std::upper_bound(starts.begin(), starts.end(), first) - starts.begin() - 1;
      ASSERT_EQ(first, next[ticket]) << "a batch out of order in ticket " << ticket;
      ASSERT_LE(first + batch.size(), starts[ticket + 1]);
      for (size_t r = 0; r < batch.size(); ++r) {
        ASSERT_EQ(batch[r], ordered[first + r]) << "row " << r << " of a batch";
        ++arrivals[first + r];
      }
      next[ticket] = first + batch.size();
    }
    for (int k = 0; k < tickets; ++k) {
      EXPECT_LT(starts[k], starts[k + 1]) << "ticket " << k << " holds no rows";
      EXPECT_EQ(next[k], starts[k + 1]) << "ticket " << k << " ended early";
    }
    EXPECT_EQ(std::count(arrivals.begin(), arrivals.end(), 1),
              static_cast<std::ptrdiff_t>(ordered.size()));
    if (tickets == 1) {
      std::vector<Row> all;
      for (const auto& batch : got.batches)
        all.insert(all.end(), batch.begin(), batch.end());
      EXPECT_EQ(all, ordered);
    }
    expect_query_log(id, kStreamEnded);
  }
}

TEST_F(StatementEmulatorTest, EveryEndSendsOneFinishQuery) {
  struct Case {
    const char* name;
    json settings;
    json fault;
    // Reads the stream as the case requires and returns its last reading.
    std::function<Drained(StatementEmulatorTest&, AdbcStatement&, ArrowArrayStream&)> run;
    const char* reason;
  };
  const json base = {{"rowsPerBatch", 1000}, {"ticketsPerQuery", 3}};
  const Case cases[] = {
      {"normal", base, nullptr,
       [](auto&, AdbcStatement&, ArrowArrayStream& s) {
         Drained d = drain(s);
         EXPECT_TRUE(d.ended) << d.message;
         EXPECT_EQ(d.rows(), 20000u);
         return d;
       },
       kStreamEnded},
      {"drop", base, nullptr,
       [](auto&, AdbcStatement&, ArrowArrayStream& s) { return drain(s, 1); }, kDropped},
      {"cancel", base, nullptr,
       [](StatementEmulatorTest& t, AdbcStatement& stmt, ArrowArrayStream& s) {
         drain(s, 1);
         EXPECT_EQ(t.api.run(t.api->StatementCancel, &stmt).status, ADBC_STATUS_OK);
         Drained rest = drain(s);
         EXPECT_EQ(rest.error, ECANCELED) << rest.message;
         EXPECT_THAT(rest.message, HasSubstr("Query canceled by user"));
         return rest;
       },
       kCanceled},
      {"invalidation", base, nullptr,
       [](StatementEmulatorTest& t, AdbcStatement& stmt, ArrowArrayStream& s) {
         drain(s, 1);
         ArrowArrayStream second = t.execute(stmt);
         const uint64_t second_id = t.last_request_id(stmt);
         Drained rest = drain(s);
         EXPECT_NE(rest.error, 0);
         EXPECT_THAT(rest.message, HasSubstr("Query invalidated"));
         EXPECT_TRUE(drain(second).ended);
         second.release(&second);
         t.expect_query_log(second_id, kStreamEnded);
         return rest;
       },
       kInvalidated},
      {"server error",
       {{"statusError", {{"code", 5}, {"description", "boom"}, {"afterPolls", 0}}}},
       nullptr,
       [](auto&, AdbcStatement&, ArrowArrayStream& s) {
         Drained d = drain(s);
         EXPECT_NE(d.error, 0);
         EXPECT_THAT(d.message, HasSubstr("boom"));
         return d;
       },
       kServerError},
      {"stream error",
       base,
       {{"kind", "get-data"},
        {"action", "malformed-body"},
        {"offset", 8},
        {"times", nullptr}},
       [](auto&, AdbcStatement&, ArrowArrayStream& s) {
         Drained d = drain(s);
         EXPECT_NE(d.error, 0);
         EXPECT_FALSE(d.ended);
         return d;
       },
       kInvalidResponse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emu().reset();
    emu().configure(c.settings);
    if (!c.fault.is_null()) emu().add_fault(c.fault);
    AdbcStatement stmt = statement(kLongQuery);
    ArrowArrayStream stream = execute(stmt);
    const uint64_t id = last_request_id(stmt);
    const Drained last = c.run(*this, stmt, stream);
    if (last.error != 0) expect_failure_repeats(stream, last);
    stream.release(&stream);  // returns once the query's finish-query was attempted
    release(stmt);
    expect_query_log(id, c.reason);
  }
}

// Data replies a broken or hostile server can send: each fails the query with a
// clear error, promptly, never as a short or empty success, and the query ends
// once with its transaction rolled back. A redirect is never followed.
TEST_F(StatementEmulatorTest, HostileDataRepliesFailTheQuery) {
  const test_support::LoopbackListener elsewhere;
  ASSERT_NE(elsewhere.port(), 0);
  struct Case {
    const char* name;
    json fault;
    const char* message;
    const char* reason;
  };
  const Case cases[] = {
      {"body shorter than its Content-Length, then close",
       {{"action", "truncate-body"}},
       "transfer closed with",
       kInvalidResponse},
      // The prefix and one whole IPC message: a reader must not take the close
      // for the end of the data.
      {"body shorter than its Content-Length, cut between messages",
       {{"action", "truncate-body"}, {"parts", 2}},
       "transfer closed with",
       kInvalidResponse},
      {"body ended only by the close",
       {{"action", "close-delimited"}},
       "neither a Content-Length nor chunked framing",
       kInvalidResponse},
      {"body ended only by the close, between messages",
       {{"action", "close-delimited"}, {"parts", 2}},
       "neither a Content-Length nor chunked framing",
       kInvalidResponse},
      {"chunk size that is not a number",
       {{"action", "bad-chunk"}},
       "Illegal or missing hexadecimal sequence in chunked-encoding",
       kInvalidResponse},
      {"XML error document under status 200",
       {{"action", "error-body"}},
       "Invalid server response",
       kInvalidResponse},
      {"redirect to another host",
       {{"action", "redirect"},
        {"location", "http://" + elsewhere.origin() + "/?verodo-data="}},
       "Failed to deserialize server error from xml",
       kInvalidResponse},
      {"garbage instead of IPC",
       {{"action", "ipc-garbage"}},
       "IPC message metadata size",
       kInvalidResponse},
      {"buffer offset past the batch body",
       {{"action", "ipc-buffer"}, {"field", "offset"}},
       "lies outside the message body",
       kInvalidResponse},
      {"buffer length past the batch body",
       {{"action", "ipc-buffer"}, {"field", "length"}},
       "lies outside the message body",
       kInvalidResponse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emu().reset();
    emu().configure(
        {{"rowsPerBatch", 1000}, {"batchesPerChunk", 3}, {"ticketsPerQuery", 3}});
    json fault = c.fault;
    fault["kind"] = "get-data";
    fault["times"] = nullptr;
    emu().add_fault(fault);
    AdbcStatement stmt = statement(kLongQuery);
    ArrowArrayStream stream = execute(stmt);
    const uint64_t id = last_request_id(stmt);
    const auto start = std::chrono::steady_clock::now();
    Drained got = drain(stream);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_NE(got.error, 0);
    EXPECT_FALSE(got.ended);
    EXPECT_THAT(got.message, HasSubstr(c.message));
    stream.release(&stream);
    release(stmt);
    expect_query_log(id, c.reason);
  }
  EXPECT_FALSE(elsewhere.was_connected());
}

// A start reply the reader refuses: the statement finishes the query itself, once,
// with ClientError, and rolls its transaction back.
TEST_F(StatementEmulatorTest, RefusedStartReplyIsFinishedOnce) {
  emu().configure({{"statusError", {{"code", 3}, {"afterPolls", -1}}}});
  AdbcStatement stmt = statement(kLongQuery);
  ArrowArrayStream stream{};
  auto o = api.run(api->StatementExecuteQuery, &stmt, &stream, nullptr);
  EXPECT_EQ(o.status, ADBC_STATUS_INTERNAL);
  EXPECT_EQ(
      o.message,
      "Failed to execute statement\n    Status code in query status is not success: 3");
  // The query was accepted, so its id is known all the same.
  expect_query_log(last_request_id(stmt), kClientError);
  release(stmt);
}

TEST_F(StatementEmulatorTest, BlockingQueriesReportTheirCount) {
  emu().control_json("POST", "/schemas", {{"name", "bucket/s"}});
  AdbcStatement stmt{};
  ASSERT_EQ(api.run(api->StatementNew, &conn, &stmt).status, ADBC_STATUS_OK);
  auto update = [&](const char* sql) {
    EXPECT_EQ(api.run(api->StatementSetSqlQuery, &stmt, sql).status, ADBC_STATUS_OK);
    int64_t rows = 0;
    auto o = api.run(api->StatementExecuteQuery, &stmt, nullptr, &rows);
    EXPECT_EQ(o.status, ADBC_STATUS_OK) << o.message;
    expect_query_log(last_request_id(stmt), kStreamEnded);
    return rows;
  };
  EXPECT_EQ(update("CREATE TABLE \"bucket/s\".t (a BIGINT)"), -1);
  EXPECT_EQ(update("INSERT INTO \"bucket/s\".t VALUES (1), (2), (3)"), 3);
  // A streaming result is read to its end for ExecuteUpdate and counts -1.
  EXPECT_EQ(update("SELECT * FROM \"bucket/s\".t"), -1);

  // The same through an output stream: the count in memory, already finished, as
  // a one-row result of its own; the rows-affected count is unknown (-1).
  ASSERT_EQ(
      api.run(api->StatementSetSqlQuery, &stmt, "DELETE FROM \"bucket/s\".t WHERE a < 3")
          .status,
      ADBC_STATUS_OK);
  ArrowArrayStream stream{};
  int64_t affected = 0;
  auto o = api.run(api->StatementExecuteQuery, &stmt, &stream, &affected);
  ASSERT_EQ(o.status, ADBC_STATUS_OK) << o.message;
  EXPECT_EQ(affected, -1);
  const uint64_t id = last_request_id(stmt);
  expect_query_log(id, kStreamEnded);
  Drained got = drain(stream);
  stream.release(&stream);
  ASSERT_TRUE(got.ended) << got.message;
  EXPECT_EQ(got.columns, std::vector<std::string>{"Count:l"});
  ASSERT_EQ(got.rows(), 1u);
  EXPECT_EQ(got.batches[0][0][0], "2");
  release(stmt);
  EXPECT_EQ(engine_rows(emu().sql("SELECT a FROM \"bucket/s\".t")),
            std::vector<Row>{{"3"}});
}

TEST_F(StatementEmulatorTest, ANullRowCountIsAnError) {
  // Results the server marks as blocking are read as a rows-affected count.
  emu().configure({{"blocking", true}});
  AdbcStatement stmt{};
  ASSERT_EQ(api.run(api->StatementNew, &conn, &stmt).status, ADBC_STATUS_OK);
  for (const char* type : {"BIGINT", "INTEGER"}) {
    SCOPED_TRACE(type);
    const std::string sql = std::string("SELECT CAST(NULL AS ") + type + ") AS Count";
    ASSERT_EQ(api.run(api->StatementSetSqlQuery, &stmt, sql.c_str()).status,
              ADBC_STATUS_OK);
    int64_t rows = 12345;
    auto o = api.run(api->StatementExecuteQuery, &stmt, nullptr, &rows);
    EXPECT_EQ(o.status, ADBC_STATUS_INTERNAL);
    EXPECT_EQ(o.message,
              "Server returned a null rows-affected count for a blocking query");
    EXPECT_EQ(rows, 12345);
  }
  // A count that is there is still read.
  ASSERT_EQ(
      api.run(api->StatementSetSqlQuery, &stmt, "SELECT CAST(7 AS INTEGER) AS Count")
          .status,
      ADBC_STATUS_OK);
  int64_t rows = 0;
  auto o = api.run(api->StatementExecuteQuery, &stmt, nullptr, &rows);
  EXPECT_EQ(o.status, ADBC_STATUS_OK) << o.message;
  EXPECT_EQ(rows, 7);
  release(stmt);
}

TEST_F(StatementEmulatorTest, NullOutputPointersOfTheStreamAreRefused) {
  AdbcStatement stmt = statement("SELECT 1 AS one");
  ArrowArrayStream stream = execute(stmt);
  EXPECT_EQ(stream.get_next(&stream, nullptr), EINVAL);
  EXPECT_STREQ(stream.get_last_error(&stream),
               "get_next was called without an ArrowArray");
  EXPECT_EQ(stream.get_schema(&stream, nullptr), EINVAL);
  EXPECT_STREQ(stream.get_last_error(&stream),
               "get_schema was called without an ArrowSchema");
  // A misuse of a call, not a failure of the stream: it is still read whole.
  Drained got = drain(stream);
  stream.release(&stream);
  EXPECT_TRUE(got.ended) << got.message;
  EXPECT_EQ(got.rows(), 1u);
  release(stmt);
}

TEST_F(StatementEmulatorTest, ExecuteAgainAndReadTheLastQueryId) {
  AdbcStatement stmt = statement("SELECT 1 AS one");
  char buffer[128];
  size_t length = sizeof(buffer);
  auto o =
      api.run(api->StatementGetOption, &stmt, "zerv.db.last_query_id", buffer, &length);
  EXPECT_EQ(o.status, ADBC_STATUS_INVALID_STATE);
  std::vector<uint64_t> ids;
  for (int i = 0; i < 2; ++i) {
    ArrowArrayStream stream = execute(stmt);
    ids.push_back(last_request_id(stmt));
    Drained got = drain(stream);
    stream.release(&stream);
    EXPECT_TRUE(got.ended);
    EXPECT_EQ(got.batches.at(0).at(0).at(0), "1");
  }
  // The id stays readable after the query's end.
  EXPECT_EQ(last_request_id(stmt), ids[1]);
  EXPECT_NE(ids[0], ids[1]);
  release(stmt);
  for (uint64_t id : ids) expect_query_log(id, kStreamEnded);
}

TEST_F(StatementEmulatorTest, StreamsOutliveTheirStatementAndConnection) {
  emu().configure({{"rowsPerBatch", 1000}, {"ticketsPerQuery", 3}});
  AdbcStatement first = statement(kLongQuery);
  ArrowArrayStream read_later = execute(first);
  const uint64_t read_id = last_request_id(first);
  AdbcStatement second = statement(kLongQuery);
  ArrowArrayStream dropped_later = execute(second);
  const uint64_t dropped_id = last_request_id(second);
  release(first);
  release(second);
  ASSERT_EQ(api.run(api->ConnectionRelease, &conn).status, ADBC_STATUS_OK);
  ASSERT_EQ(api.run(api->DatabaseRelease, &db).status, ADBC_STATUS_OK);

  Drained got = drain(read_later);
  read_later.release(&read_later);
  EXPECT_TRUE(got.ended) << got.message;
  EXPECT_EQ(got.rows(), 20000u);
  dropped_later.release(&dropped_later);
  expect_query_log(read_id, kStreamEnded);
  expect_query_log(dropped_id, kDropped);
}

// The table "bucket/s".t (a BIGINT), empty.
void make_empty_table(const test_support::Emulator& emu) {
  emu.control_json("POST", "/schemas", {{"name", "bucket/s"}});
  emu.sql("CREATE TABLE \"bucket/s\".t (a BIGINT)");
}

std::vector<Row> stored_count(const test_support::Emulator& emu) {
  return engine_rows(emu.sql("SELECT count(*) FROM \"bucket/s\".t"));
}

constexpr const char* kInsert = "INSERT INTO \"bucket/s\".t VALUES (4), (5), (6)";

// A fetcher thread that ends by a fault may have lost results: the query fails as
// a client error and its transaction is rolled back, for a streamed result as for
// a write.
TEST_F(StatementEmulatorTest, FetcherEndingByAFaultFailsTheQuery) {
  make_empty_table(emu());
  emu().configure({{"rowsPerBatch", 1000}, {"ticketsPerQuery", 3}});
  struct FaultedFetcher {
    FaultedFetcher() {
      named_thread::testing::fault_threads_starting_with("fetcher-thread-1");
    }
    ~FaultedFetcher() { named_thread::testing::fault_threads_starting_with(""); }
  } faulted;
  AdbcStatement stmt = statement(kLongQuery);
  ArrowArrayStream stream = execute(stmt);
  const uint64_t select_id = last_request_id(stmt);
  Drained got = drain(stream);
  EXPECT_EQ(got.error, EIO);
  EXPECT_THAT(got.message, HasSubstr("Query failed, thread returned error"));
  stream.release(&stream);
  expect_query_log(select_id, kClientError);

  ASSERT_EQ(api.run(api->StatementSetSqlQuery, &stmt, kInsert).status, ADBC_STATUS_OK);
  int64_t rows = 0;
  auto o = api.run(api->StatementExecuteQuery, &stmt, nullptr, &rows);
  EXPECT_EQ(o.status, ADBC_STATUS_INTERNAL);
  EXPECT_THAT(o.message, HasSubstr("Query failed, thread returned error"));
  expect_query_log(last_request_id(stmt), kClientError);
  release(stmt);
  EXPECT_EQ(stored_count(emu()), std::vector<Row>{{"0"}});
}

// In auto-commit mode a query has succeeded only once its transaction has
// committed: a commit the server refuses fails the call that reports the result,
// however the host runs the statement, and nothing is stored.
TEST_F(StatementEmulatorTest, RefusedAutoCommitIsReportedAsAFailure) {
  struct Refusal {
    int status;
    const char* code;
  };
  const Refusal refusals[] = {{500, "InternalError"}, {409, "TransactionConflict"}};
  struct Way {
    const char* name;
    const char* sql;
    // Runs the statement; the status and message of the call that failed.
    std::function<std::pair<int, std::string>(StatementEmulatorTest&, AdbcStatement&)>
        run;
  };
  const Way ways[] = {
      {"ExecuteUpdate", kInsert,
       [](StatementEmulatorTest& t, AdbcStatement& stmt) {
         int64_t rows = 0;
         auto o = t.api.run(t.api->StatementExecuteQuery, &stmt, nullptr, &rows);
         return std::make_pair(static_cast<int>(o.status), o.message);
       }},
      {"execute collected in memory", kInsert,
       [](StatementEmulatorTest& t, AdbcStatement& stmt) {
         ArrowArrayStream stream{};
         auto o = t.api.run(t.api->StatementExecuteQuery, &stmt, &stream, nullptr);
         if (stream.release != nullptr) stream.release(&stream);
         return std::make_pair(static_cast<int>(o.status), o.message);
       }},
      {"streamed result", "SELECT i FROM range(3000) t(i)",
       [](StatementEmulatorTest& t, AdbcStatement& stmt) {
         ArrowArrayStream stream = t.execute(stmt);
         Drained got = drain(stream);
         EXPECT_FALSE(got.ended);
         EXPECT_EQ(got.rows(), 3000u);
         // The failure stays: a host that asks again is not told of a clean end.
         ArrowArray again{};
         EXPECT_EQ(stream.get_next(&stream, &again), got.error);
         stream.release(&stream);
         return std::make_pair(got.error, got.message);
       }},
  };
  for (const auto& refusal : refusals) {
    for (const auto& way : ways) {
      SCOPED_TRACE(std::string(way.name) + ", commit answered " + refusal.code);
      emu().reset();
      make_empty_table(emu());
      emu().add_fault({{"kind", "commit"},
                       {"action", "error"},
                       {"status", refusal.status},
                       {"code", refusal.code}});
      AdbcStatement stmt = statement(way.sql);
      auto [status, message] = way.run(*this, stmt);
      EXPECT_NE(status, 0);
      EXPECT_THAT(message, HasSubstr("Failed to commit the query's transaction"));
      EXPECT_THAT(message, HasSubstr(refusal.code));
      // The requests are those of a clean end: finish-query, then the commit;
      // the refused transaction is rolled back in the background.
      const json finishes = emu().requests("finish-query");
      ASSERT_EQ(finishes.size(), 1u);
      EXPECT_EQ(finishes[0]["body"]["reason"]["text"], kStreamEnded);
      EXPECT_EQ(emu().requests("commit").size(), 1u);
      EXPECT_TRUE(eventually([] {
        return emu().control_json("GET", "/state")["transactions"].empty();
      })) << emu().request_story();
      release(stmt);
      EXPECT_EQ(stored_count(emu()), std::vector<Row>{{"0"}});
    }
  }
}

// AdbcStatementCancel from another thread, as a driver manager sends it on an
// interrupt, after `delay`.
// Cancels from another thread 300 ms on, and not before `ready` holds (at most
// 20 s more), so a loaded machine cannot make the cancel come before the query.
std::thread cancel_after(
    const AdbcDriver& driver, AdbcStatement& stmt, std::atomic<AdbcStatusCode>& status,
    std::function<bool()> ready = [] { return true; }) {
  return std::thread([&driver, &stmt, &status, ready = std::move(ready)] {
    std::this_thread::sleep_for(300ms);
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!ready() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(20ms);
    }
    AdbcError error{};
    status = driver.StatementCancel(&stmt, &error);
    if (error.release != nullptr) error.release(&error);
  });
}

// Every data reply takes two seconds. A cancel is seen once the reply in flight
// has arrived: the fetcher stops at its next check.
const json kSlowData = {
    {"kind", "get-data"}, {"action", "delay"}, {"ms", 2000}, {"times", nullptr}};

TEST_F(StatementEmulatorTest, CancelReachesAHostBlockedInGetNext) {
  struct Case {
    const char* name;
    json settings;
    json fault;
  };
  const Case cases[] = {
      {"no ticket yet", {{"slowQueryMs", 20000}}, nullptr},
      {"data reply under way", {{"rowsPerBatch", 1000}}, kSlowData},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emu().reset();
    emu().configure(c.settings);
    if (!c.fault.is_null()) emu().add_fault(c.fault);
    AdbcStatement stmt = statement(kLongQuery);
    ArrowArrayStream stream = execute(stmt);
    const uint64_t id = last_request_id(stmt);
    std::atomic<AdbcStatusCode> canceled{ADBC_STATUS_UNKNOWN};
    std::thread canceller = cancel_after(*api, stmt, canceled);
    const auto start = std::chrono::steady_clock::now();
    Drained got = drain(stream);
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(canceled.load(), ADBC_STATUS_OK);
    EXPECT_EQ(got.error, ECANCELED) << got.message;
    stream.release(&stream);
    release(stmt);
    expect_query_log(id, kCanceled);
  }
}

TEST_F(StatementEmulatorTest, CancelReachesAHostBlockedInExecute) {
  // A blocking query's result is collected inside execute: the host waits in it
  // while the query starts (a slow start-query reply) and while its data comes
  // (a slow data reply).
  struct Case {
    const char* phase;
    json fault;
  };
  const Case cases[] = {
      {"start-query", {{"kind", "start-query"}, {"action", "delay"}, {"ms", 3000}}},
      {"get-data", kSlowData},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phase);
    emu().reset();
    emu().control_json("POST", "/schemas", {{"name", "bucket/s"}});
    emu().add_fault(c.fault);
    AdbcStatement stmt = statement("CREATE TABLE \"bucket/s\".t AS SELECT 1 AS a");
    std::atomic<AdbcStatusCode> canceled{ADBC_STATUS_UNKNOWN};
    std::thread canceller = cancel_after(*api, stmt, canceled, [&] {
      return !emu().requests(c.phase).empty();  // the host waits in that phase
    });
    const auto start = std::chrono::steady_clock::now();
    ArrowArrayStream stream{};
    auto o = api.run(api->StatementExecuteQuery, &stmt, &stream, nullptr);
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
    EXPECT_EQ(canceled.load(), ADBC_STATUS_OK);
    EXPECT_EQ(o.status, ADBC_STATUS_CANCELLED);
    EXPECT_THAT(o.message, HasSubstr("Query canceled by user"));
    if (std::string(c.phase) == "get-data")
      expect_query_log(last_request_id(stmt), kCanceled);
    release(stmt);
    // Rolled back: the table was never made.
    EXPECT_TRUE(eventually([] {
      return emu()
                 .control("POST", "/sql", R"({"sql": "SELECT * FROM \"bucket/s\".t"})")
                 .status == 400;
    }));
  }
}

TEST_F(StatementEmulatorTest, RepeatedCancelAndDropLeakNothing) {
  emu().configure(
      {{"rowsPerBatch", 500}, {"ticketsPerQuery", 3}, {"batchesPerChunk", 2}});
  AdbcStatement stmt = statement(kLongQuery);
  auto run_once = [&](int i) {
    ArrowArrayStream stream = execute(stmt);
    const uint64_t id = last_request_id(stmt);
    drain(stream, i % 3);
    const char* reason = kDropped;
    if (i % 2 == 0) {
      EXPECT_EQ(api.run(api->StatementCancel, &stmt).status, ADBC_STATUS_OK);
      EXPECT_EQ(drain(stream).error, ECANCELED);
      reason = kCanceled;
    }
    stream.release(&stream);
    return std::make_pair(id, reason);
  };
  const size_t threads_before = thread_count();
  const size_t descriptors_before = descriptor_count();
  std::vector<std::pair<uint64_t, const char*>> ends;
  for (int i = 0; i < 30; ++i) ends.push_back(run_once(i));
  release(stmt);
  // The connection's pool keeps its idle connections until the connection goes.
  ASSERT_EQ(api.run(api->ConnectionRelease, &conn).status, ADBC_STATUS_OK);
  ASSERT_EQ(api.run(api->DatabaseRelease, &db).status, ADBC_STATUS_OK);
  // Fetchers are not joined: give them a moment to see the end of their query.
  eventually([&] {
    return thread_count() <= threads_before && descriptor_count() <= descriptors_before;
  });
  EXPECT_LE(thread_count(), threads_before);
  EXPECT_LE(descriptor_count(), descriptors_before);
  for (const auto& [id, reason] : ends) expect_query_log(id, reason);
}

// A host's timer cancels the query as it ends while another thread releases
// the statement: the cancel reaches the statement or finds it released, and
// never touches a freed one.
TEST_F(StatementEmulatorTest, ACancelRacingTheReleaseIsSafe) {
  emu().configure({{"rowsPerBatch", 1000}});
  for (const bool query_ended : {false, true}) {
    SCOPED_TRACE(query_ended ? "query ended" : "query running");
    for (int round = 0; round < 25; ++round) {
      AdbcStatement stmt = statement(kLongQuery);
      ArrowArrayStream stream = execute(stmt);
      if (query_ended) {
        EXPECT_TRUE(drain(stream).ended);
        stream.release(&stream);
      }
      std::latch start(2);
      std::atomic<AdbcStatusCode> canceled{ADBC_STATUS_UNKNOWN};
      std::thread canceller([&] {
        start.arrive_and_wait();
        AdbcError error{};
        canceled = api->StatementCancel(&stmt, &error);
        if (error.release != nullptr) error.release(&error);
      });
      start.arrive_and_wait();
      release(stmt);
      canceller.join();
      EXPECT_THAT(canceled.load(),
                  ::testing::AnyOf(ADBC_STATUS_OK, ADBC_STATUS_INVALID_STATE));
      if (stream.release != nullptr) stream.release(&stream);
    }
  }
}

TEST_F(StatementEmulatorTest, CancelDoesNotWaitForAHeldDataReply) {
  // Every data reply is held by the server until released: without a prompt
  // cancel the host would wait as long as the server does.
  emu().add_fault({{"kind", "get-data"}, {"action", "hold"}, {"times", nullptr}});
  const size_t threads_before = thread_count();
  AdbcStatement stmt = statement(kLongQuery);
  ArrowArrayStream stream = execute(stmt);
  const uint64_t id = last_request_id(stmt);
  // Releases the held replies when the test is done, or after the hold time, so
  // that a driver which waits for them cannot hang the test.
  constexpr auto kHoldTime = 10s;
  std::promise<void> done;
  std::thread releaser([&emu = emu(), finished = done.get_future(), kHoldTime] {
    finished.wait_for(kHoldTime);
    EXPECT_TRUE(emu.release_held("get-data")) << emu.request_story("get-data");
  });
  std::atomic<AdbcStatusCode> canceled{ADBC_STATUS_UNKNOWN};
  std::thread canceller = cancel_after(*api, stmt, canceled);
  const auto start = std::chrono::steady_clock::now();
  Drained got = drain(stream);
  const auto waited = std::chrono::steady_clock::now() - start;
  canceller.join();
  EXPECT_LT(waited, 3s);
  EXPECT_EQ(canceled.load(), ADBC_STATUS_OK);
  EXPECT_EQ(got.error, ECANCELED);
  EXPECT_THAT(got.message, HasSubstr("Query canceled by user"));
  EXPECT_TRUE(got.batches.empty());

  // The cancellation stays the stream's answer; its release returns once the
  // finish-query request has been sent.
  done.set_value();
  releaser.join();
  expect_failure_repeats(stream, got);
  stream.release(&stream);
  expect_query_log(id, kCanceled);
  release(stmt);
  // The fetchers get their replies, see the cancel and stop; nothing more
  // reaches the server for the query.
  EXPECT_LE(settled_thread_count(threads_before), threads_before);
  expect_query_log(id, kCanceled);
}

// A stream error has failed the query while the other fetchers wait for replies
// the server holds: the error is the stream's final answer, so a host that asks
// again is answered at once instead of waiting for the held fetchers, a cancel
// from another thread is taken, and the release does not wait for the replies.
TEST_F(StatementEmulatorTest, AStreamErrorNeverLeavesTheHostWaiting) {
  emu().configure({{"rowsPerBatch", 1000}, {"ticketsPerQuery", 3}});
  emu().add_fault({{"kind", "get-data"}, {"action", "malformed-body"}, {"offset", 8}});
  emu().add_fault({{"kind", "get-data"}, {"action", "hold"}, {"times", nullptr}});
  AdbcStatement stmt = statement(kLongQuery);
  ArrowArrayStream stream = execute(stmt);
  const uint64_t id = last_request_id(stmt);
  Drained failed = drain(stream);
  ASSERT_NE(failed.error, 0);

  std::atomic<AdbcStatusCode> canceled{ADBC_STATUS_UNKNOWN};
  std::thread canceller = cancel_after(*api, stmt, canceled);
  const auto start = std::chrono::steady_clock::now();
  expect_failure_repeats(stream, failed);
  canceller.join();
  expect_failure_repeats(stream, failed);
  stream.release(&stream);
  release(stmt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(canceled.load(), ADBC_STATUS_OK);
  // The stream error came first, so it decides how the query ended.
  expect_query_log(id, kInvalidResponse);
}

// Releasing everything after reading one batch of a large result whose other
// data replies the server holds: once the database is released no thread of its
// queries is left, and no release waited for the held replies.
TEST_F(StatementEmulatorTest, NoQueryThreadOutlivesTheReleasedDatabase) {
  emu().configure({{"rowsPerBatch", 1000}, {"ticketsPerQuery", 3}});
  emu().add_fault(
      {{"kind", "get-data"}, {"action", "hold"}, {"times", nullptr}, {"skip", 1}});
  const size_t threads_before = thread_count();
  AdbcStatement stmt = statement(kLongQuery);
  ArrowArrayStream stream = execute(stmt);
  const uint64_t id = last_request_id(stmt);
  EXPECT_EQ(drain(stream, 1).batches.size(), 1u);
  const auto start = std::chrono::steady_clock::now();
  stream.release(&stream);
  release(stmt);
  ASSERT_EQ(api.run(api->ConnectionRelease, &conn).status, ADBC_STATUS_OK);
  ASSERT_EQ(api.run(api->DatabaseRelease, &db).status, ADBC_STATUS_OK);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_LE(thread_count(), threads_before);
  expect_query_log(id, kDropped);
}

// A release never waits on the network without bound: what the server does not
// answer is given up after a few seconds (and sent again in the background).
TEST_F(StatementEmulatorTest, ReleasesGiveUpUnansweredRequests) {
  struct Case {
    const char* name;
    const char* held;  // the request kind the server does not answer
    std::function<void(StatementEmulatorTest&)> run;
  };
  const Case cases[] = {
      {"a stream's finish-query", "finish-query",
       [](StatementEmulatorTest& t) {
         AdbcStatement stmt = t.statement(kLongQuery);
         ArrowArrayStream stream = t.execute(stmt);
         EXPECT_EQ(drain(stream, 1).batches.size(), 1u);
         stream.release(&stream);
         t.release(stmt);
       }},
      {"a manual connection's rollback", "rollback",
       [](StatementEmulatorTest& t) {
         AdbcStatement stmt = t.statement("SELECT 1 AS one");
         ArrowArrayStream stream = t.execute(stmt);
         EXPECT_TRUE(drain(stream).ended);
         stream.release(&stream);
         t.release(stmt);
         ASSERT_EQ(t.api.run(t.api->ConnectionRelease, &t.conn).status, ADBC_STATUS_OK);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (conn.private_data != nullptr) api.run(api->ConnectionRelease, &conn);
    emu().reset();
    emu().configure({{"rowsPerBatch", 1000}});
    ASSERT_EQ(api.init_connection(
                     conn, db,
                     {{ADBC_CONNECTION_OPTION_AUTOCOMMIT, ADBC_OPTION_VALUE_DISABLED}})
                  .status,
              ADBC_STATUS_OK);
    emu().add_fault({{"kind", c.held}, {"action", "hold"}, {"times", nullptr}});
    const auto start = std::chrono::steady_clock::now();
    c.run(*this);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    EXPECT_GE(emu().requests(c.held).size(), 1u);
  }
}

// ---- where the driver differs from what other drivers make a host expect ----

// A failure while a stream is read reaches the host only as the errno of get_next
// and the driver's text from get_last_error: the driver has no
// ErrorFromArrayStream that would give the host an ADBC error instead.
TEST_F(StatementEmulatorTest, StreamFailuresReachTheHostAsAnErrno) {
  EXPECT_EQ(api->ErrorFromArrayStream, nullptr);
  struct Case {
    const char* name;
    json fault;
    bool cancel;
    int error;
    const char* message;
  };
  const Case cases[] = {
      {"cancel while reading", kSlowData, true, ECANCELED, "Query canceled by user"},
      {"auto-commit commit refused after the last batch",
       {{"kind", "commit"},
        {"action", "error"},
        {"status", 409},
        {"code", "TransactionConflict"}},
       false,
       EIO,
       "Failed to commit the query's transaction"},
      {"connection reset in a data reply",
       {{"kind", "get-data"}, {"action", "reset-mid-body"}, {"skip", 2}},
       false,
       EIO,
       "Connection reset by peer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emu().reset();
    emu().configure({{"rowsPerBatch", 1000}});
    emu().add_fault(c.fault);
    AdbcStatement stmt = statement(kLongQuery);
    ArrowArrayStream stream = execute(stmt);
    std::atomic<AdbcStatusCode> canceled{ADBC_STATUS_UNKNOWN};
    std::thread canceller;
    if (c.cancel) canceller = cancel_after(*api, stmt, canceled);
    Drained got = drain(stream);
    if (canceller.joinable()) {
      canceller.join();
      EXPECT_EQ(canceled.load(), ADBC_STATUS_OK);
    }
    EXPECT_FALSE(got.ended);
    EXPECT_EQ(got.error, c.error) << got.message;
    EXPECT_THAT(got.message, HasSubstr(c.message));
    stream.release(&stream);
    release(stmt);
  }
}

// One int64 column "a" holding `values`, as C data.
void export_int64_batch(std::initializer_list<int64_t> values, ArrowArray* array,
                        ArrowSchema* schema) {
  columnar::Int64Builder column;
  for (int64_t v : values) EXPECT_TRUE(column.append(v).ok());
  auto batch = columnar::RecordBatch::make(
      columnar::schema({columnar::field("a", columnar::int64())}), {*column.finish()});
  ASSERT_TRUE(batch.ok());
  ASSERT_TRUE(columnar::export_record_batch(*batch, array).ok());
  ASSERT_TRUE(columnar::export_schema(*batch->schema(), schema).ok());
}

// A statement keeps its first use, query or ingestion: a host reusing it for the
// other use is refused with INVALID_STATE. Bound data is ingestion data, so a
// query parameter bound as a host binds one is refused the same way.
TEST_F(StatementEmulatorTest, AStatementKeepsItsFirstUse) {
  make_empty_table(emu());
  using Step =
      std::function<adbc::testing::Outcome(StatementEmulatorTest&, AdbcStatement&)>;
  const Step set_query = [](StatementEmulatorTest& t, AdbcStatement& stmt) {
    return t.api.run(t.api->StatementSetSqlQuery, &stmt, "SELECT 1 AS one");
  };
  const Step run_query = [](StatementEmulatorTest& t, AdbcStatement& stmt) {
    t.api.run(t.api->StatementSetSqlQuery, &stmt, "SELECT 1 AS one");
    ArrowArrayStream stream = t.execute(stmt);
    EXPECT_TRUE(drain(stream).ended);
    stream.release(&stream);
    return adbc::testing::Outcome{ADBC_STATUS_OK, ""};
  };
  const Step set_target = [](StatementEmulatorTest& t, AdbcStatement& stmt) {
    return t.api.run(t.api->StatementSetOption, &stmt, "adbc.ingest.target_table", "t");
  };
  const Step run_ingestion = [](StatementEmulatorTest& t, AdbcStatement& stmt) {
    for (const auto& [k, v] : {std::pair{"adbc.ingest.target_db_schema", "bucket/s"},
                               {"adbc.ingest.target_table", "t"},
                               {"adbc.ingest.mode", "adbc.ingest.mode.append"}}) {
      EXPECT_EQ(t.api.run(t.api->StatementSetOption, &stmt, k, v).status, ADBC_STATUS_OK);
    }
    ArrowArray array{};
    ArrowSchema schema{};
    export_int64_batch({1, 2, 3}, &array, &schema);
    EXPECT_EQ(t.api.run(t.api->StatementBind, &stmt, &array, &schema).status,
              ADBC_STATUS_OK);
    return t.api.run(t.api->StatementExecuteQuery, &stmt,
                     static_cast<ArrowArrayStream*>(nullptr),
                     static_cast<int64_t*>(nullptr));
  };
  // A parameterised query as a host sends it: the text, an attempt to prepare it,
  // then the parameter's value bound.
  const Step prepare_parameterised = [](StatementEmulatorTest& t, AdbcStatement& stmt) {
    EXPECT_EQ(t.api.run(t.api->StatementSetSqlQuery, &stmt, "SELECT ? AS a").status,
              ADBC_STATUS_OK);
    const auto prepared = t.api.run(t.api->StatementPrepare, &stmt);
    EXPECT_EQ(prepared.status, ADBC_STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(prepared.message, "AdbcStatementPrepare");
    return adbc::testing::Outcome{ADBC_STATUS_OK, ""};
  };
  const Step bind_parameter = [](StatementEmulatorTest& t, AdbcStatement& stmt) {
    ArrowArray array{};
    ArrowSchema schema{};
    export_int64_batch({1}, &array, &schema);
    // The driver takes both, whether it accepts them or not.
    auto o = t.api.run(t.api->StatementBind, &stmt, &array, &schema);
    EXPECT_EQ(array.release, nullptr);
    EXPECT_EQ(schema.release, nullptr);
    return o;
  };
  const char* const kIngestionRefused =
      "Cannot configure ingestion options on a statement configured for query";
  const char* const kQueryRefused =
      "Cannot configure query options on a statement configured for ingestion";
  struct Case {
    const char* name;
    Step first, then;
    const char* message;
  };
  const Case cases[] = {
      {"ingestion after a query", run_query, set_target, kIngestionRefused},
      {"a query after an ingestion", run_ingestion, set_query, kQueryRefused},
      {"a bound query parameter", prepare_parameterised, bind_parameter,
       kIngestionRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AdbcStatement stmt{};
    ASSERT_EQ(api.run(api->StatementNew, &conn, &stmt).status, ADBC_STATUS_OK);
    const auto first = c.first(*this, stmt);
    EXPECT_EQ(first.status, ADBC_STATUS_OK) << first.message;
    const auto then = c.then(*this, stmt);
    EXPECT_EQ(then.status, ADBC_STATUS_INVALID_STATE);
    EXPECT_EQ(then.message, c.message);
    release(stmt);
  }
  EXPECT_EQ(stored_count(emu()), std::vector<Row>{{"3"}});
}

// Every error the server answers reaches the host as INTERNAL without a SQLSTATE,
// whatever it means: a SQL syntax error, a missing table, refused credentials.
TEST_F(StatementEmulatorTest, ServerErrorsAreInternalWithoutASqlstate) {
  emu().control_json("POST", "/schemas", {{"name", "bucket/s"}});
  using Call = std::function<AdbcStatusCode(StatementEmulatorTest&, AdbcError*)>;
  auto query = [](const char* sql) -> Call {
    return [sql](StatementEmulatorTest& t, AdbcError* error) {
      AdbcStatement stmt = t.statement(sql);
      ArrowArrayStream stream{};
      const AdbcStatusCode status =
          t.api->StatementExecuteQuery(&stmt, &stream, nullptr, error);
      if (stream.release != nullptr) stream.release(&stream);
      t.release(stmt);
      return status;
    };
  };
  const Call bad_credentials = [](StatementEmulatorTest& t, AdbcError* error) {
    auto options = database_options();
    options["zerv.db.secret_key"] = "not-the-secret";
    AdbcDatabase db{};
    EXPECT_EQ(t.api.init_database(db, options).status, ADBC_STATUS_OK);
    AdbcConnection conn{};
    EXPECT_EQ(t.api.run(t.api->ConnectionNew, &conn).status, ADBC_STATUS_OK);
    const AdbcStatusCode status = t.api->ConnectionInit(&conn, &db, error);
    t.api.run(t.api->ConnectionRelease, &conn);
    t.api.run(t.api->DatabaseRelease, &db);
    return status;
  };
  struct Case {
    const char* name;
    Call call;
    const char* server_code;
  };
  const Case cases[] = {
      {"syntax error", query("SELEC 1"), "QueryError"},
      {"missing table", query("SELECT * FROM \"bucket/s\".nowhere"), "QueryError"},
      {"refused credentials", bad_credentials, "SignatureDoesNotMatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AdbcError error{};
    EXPECT_EQ(c.call(*this, &error), ADBC_STATUS_INTERNAL);
    ASSERT_NE(error.message, nullptr);
    EXPECT_THAT(error.message, HasSubstr(c.server_code));
    EXPECT_EQ(std::string(error.sqlstate, sizeof(error.sqlstate)), std::string(5, '\0'));
    error.release(&error);
  }
}

// zerv.db.query_timeout_secs is accepted and changes nothing: a query that runs
// past it completes, and the query logs a warning that the time-out is ignored.
TEST_F(StatementEmulatorTest, TheQueryTimeoutIsAcceptedAndIgnored) {
  emu().configure({{"rowsPerBatch", 1000}, {"slowQueryMs", 2500}});
  AdbcStatement stmt{};
  ASSERT_EQ(api.run(api->StatementNew, &conn, &stmt).status, ADBC_STATUS_OK);
  ASSERT_EQ(
      api.run(api->StatementSetOptionInt, &stmt, "zerv.db.query_timeout_secs", int64_t{1})
          .status,
      ADBC_STATUS_OK);
  ASSERT_EQ(api.run(api->StatementSetSqlQuery, &stmt, kLongQuery).status, ADBC_STATUS_OK);
  const auto start = std::chrono::steady_clock::now();
  ArrowArrayStream stream = execute(stmt);
  Drained got = drain(stream);
  stream.release(&stream);
  release(stmt);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(got.ended) << got.message;
  EXPECT_EQ(got.rows(), 20000u);

  ASSERT_TRUE(logging::flush(10s));
  std::ifstream file(log_dir() / "verodo_driver.log");
  const std::string log((std::istreambuf_iterator<char>(file)), {});
  EXPECT_THAT(log,
              ::testing::ContainsRegex("WARN[^\n]*Ignoring timeout option timeout=1\n"));
}

}  // namespace
