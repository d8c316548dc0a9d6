// The streaming result reader against the server emulator. Every query's request
// log is checked for the threading model's promises: one finish-query with the
// reason of the query's end, nothing for the query after it, one finish-data per
// ticket after its last chunk, commit only after a clean end.
#include <errno.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "columnar/array_data.h"
#include "columnar/c_data.h"
#include "src/adbc/operation.h"
#include "src/adbc/shared_transaction_context.h"
#include "src/client/provider.h"
#include "src/client/start_query_client.h"
#include "src/named_thread.h"
#include "src/zerv_record_batch_reader.h"
#include "tests/support/emulator.h"
#include "tests/support/emulator_client.h"
#include "tests/support/emulator_suite.h"
#include "tests/support/process_counts.h"

namespace {

using namespace std::chrono_literals;
using adbc::shared_transaction_context::SharedTransactionManager;
using nlohmann::json;
using query_state::SharedQueryState;
using test_support::descriptor_count;
using test_support::settled_thread_count;
using test_support::thread_count;
using zerv_record_batch_reader::ZervRecordBatchReader;
namespace query = protocol::messages::query;

constexpr const char* kStreamEnded = "Reached end of stream";
constexpr const char* kDropped = "Reader was dropped before end of stream";
constexpr const char* kCanceled = "Query was canceled by user";
constexpr const char* kInvalidated =
    "Query was invalidated due to user calling execute again";
constexpr const char* kClientError = "Client experienced an error";
constexpr const char* kInvalidResponse = "Server returned an invalid response";
constexpr const char* kServerError = "Server returned an error";

client::zerv::Client make_client(const std::string& endpoint) {
  return test_support::emulator_client(endpoint, {3, 1ms});
}

// What reading a stream gave: the rows, the errors and whether it ended.
struct Drained {
  std::vector<columnar::RecordBatch> batches;
  std::vector<columnar::Error> errors;
  bool ended = false;
  int64_t rows() const {
    int64_t n = 0;
    for (const auto& b : batches) n += b.num_rows();
    return n;
  }
};

Drained drain(ZervRecordBatchReader& reader, size_t max_batches = SIZE_MAX) {
  Drained out;
  while (out.batches.size() < max_batches) {
    auto item = reader.next();
    if (!item.ok()) {
      out.errors.push_back(item.error());
      if (out.errors.size() > 10) break;
      continue;
    }
    if (!item->has_value()) {
      out.ended = true;
      break;
    }
    out.batches.push_back(std::move(**item));
  }
  return out;
}

class ExecEmulatorTest : public test_support::EmulatorSuite {
 protected:
  void SetUp() override {
    emu().reset();
    named_thread::testing::fail_spawns_starting_with("");
    client_ = make_client(emu().endpoint());
  }

  std::shared_ptr<adbc::operation::Operation> external_operation() const {
    return adbc::operation::Operation::create(
        SharedTransactionManager::external(protocol::TxId{1}, ends_));
  }

  const adbc::background_ends::SharedBackgroundEnds ends_ =
      std::make_shared<adbc::background_ends::BackgroundEnds>(5s);

  struct Started {
    std::unique_ptr<ZervRecordBatchReader> reader;  // null when creation failed
    std::optional<zerv_record_batch_reader::Error> error;
    SharedQueryState state{query::QueryId{}};
    uint64_t request_id = 0;
  };

  // Starts `sql` in an auto-commit transaction of its own and builds its reader.
  Started start(const std::string& sql) {
    const auto client = *client_;
    const auto provider = client::provider::ClientProvider::from_vips(client, {});
    const auto operation = adbc::operation::Operation::create(
        SharedTransactionManager::automatic(provider, ends_).new_operation());
    auto txid = operation->begin();
    EXPECT_TRUE(txid.ok());
    query::StartQueryRequest request;
    request.txid = *txid;
    request.query = sql;
    auto started =
        client::start_query_client::StartQueryClient({client}).start_query(request);
    EXPECT_TRUE(started.ok()) << started.error().to_string();
    Started out;
    out.state = SharedQueryState(started->first.status.query_id);
    out.request_id = started->first.status.query_id.request_id;
    auto reader = ZervRecordBatchReader::create(started->second, provider, operation,
                                                out.state, std::move(started->first), {});
    if (reader.ok()) {
      out.reader = std::move(*reader);
    } else {
      out.error = reader.error();
    }
    return out;
  }

  // The log entries of one query, in arrival order.
  static std::vector<json> entries_of(const json& log, uint64_t request_id) {
    std::vector<json> out;
    for (const auto& entry : log) {
      if (entry.value("queryReqId", json()) == json(std::to_string(request_id))) {
        out.push_back(entry);
      }
    }
    return out;
  }

  // The promises of the threading model, read from the request log: one
  // finish-query with `reason`, no status, data or finish-data request after it,
  // at most one finish-data per ticket (exactly one, after its last chunk, on a
  // clean end), and a commit after a clean end, a rollback otherwise.
  void expect_query_log(uint64_t request_id, const std::string& reason) const {
    SCOPED_TRACE("query " + std::to_string(request_id) + " ending with " + reason);
    const bool clean = reason == kStreamEnded;
    const json log = emu().requests();
    const auto entries = entries_of(log, request_id);
    std::string txid;
    std::optional<int64_t> finished_at;
    std::vector<json> late;  // the query's requests logged after its finish-query
    std::map<std::string, int64_t> last_data;  // ticket -> seq of its last get-data
    std::map<std::string, int> finish_data;
    for (const auto& entry : entries) {
      const std::string kind = entry["kind"];
      const int64_t seq = entry["seq"];
      if (kind == "start-query") txid = entry["txid"];
      if (kind == "finish-query") {
        EXPECT_FALSE(finished_at) << "a second finish-query";
        finished_at = seq;
        EXPECT_EQ(entry["body"]["reason"]["text"], reason);
        continue;
      }
      if (kind != "query-status" && kind != "get-data" && kind != "finish-data") continue;
      if (finished_at) late.push_back(entry);
      if (kind == "query-status") continue;
      const std::string ticket = entry["body"]["ticket_id"]["value"]["text"];
      if (kind == "get-data") {
        last_data[ticket] = seq;
        EXPECT_EQ(finish_data[ticket], 0) << "get-data after finish-data of " << ticket;
      } else {
        EXPECT_EQ(++finish_data[ticket], 1) << "finish-data twice for " << ticket;
      }
    }
    EXPECT_TRUE(finished_at) << "no finish-query";
    if (clean) {
      for (const auto& [ticket, seq] : last_data) {
        EXPECT_EQ(finish_data[ticket], 1) << "no finish-data for " << ticket;
      }
    }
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
    EXPECT_EQ(commits, clean ? 1 : 0);
    EXPECT_EQ(rollbacks, clean ? 0 : 1);
  }

  std::optional<client::zerv::Client> client_;
};

// The text of row `row` of `column`, as the emulator's SQL results give it.
json cell(const columnar::ArrayData& column, int64_t row) {
  if (column.is_null(row)) return nullptr;
  switch (column.type->id()) {
    case columnar::TypeId::Int64:
      return std::to_string(column.value<int64_t>(row));
    case columnar::TypeId::Float64:
      return column.value<double>(row);
    case columnar::TypeId::Utf8:
      return std::string(column.string_value(row));
    default:
      ADD_FAILURE() << "unexpected column type";
      return nullptr;
  }
}

// Rows sorted by their first column (fetchers deliver in no particular order).
std::vector<json> sorted_rows(const std::vector<columnar::RecordBatch>& batches) {
  std::vector<json> rows;
  for (const auto& batch : batches) {
    for (int64_t r = 0; r < batch.num_rows(); ++r) {
      json row = json::array();
      for (int c = 0; c < batch.num_columns(); ++c)
        row.push_back(cell(*batch.column(c), r));
      rows.push_back(row);
    }
  }
  std::sort(rows.begin(), rows.end(), [](const json& a, const json& b) {
    return std::stoll(a[0].get<std::string>()) < std::stoll(b[0].get<std::string>());
  });
  return rows;
}

// Normalises the SQL engine's cells to the forms of `cell`.
std::vector<json> engine_rows(const json& result) {
  std::vector<json> rows;
  for (const auto& row : result["rows"]) {
    json out = json::array();
    for (const auto& value : row) {
      out.push_back(value.is_number() ? json(value.get<double>()) : value);
    }
    rows.push_back(out);
  }
  return rows;
}

TEST_F(ExecEmulatorTest, ResultsOverManyTicketsAndChunksMatchTheSqlEngine) {
  const std::string select =
      "SELECT range AS id, CAST(range AS DOUBLE) / 4 AS quarter, 'row ' || range AS "
      "label, "
      "CASE WHEN range % 7 = 0 THEN NULL ELSE range END AS maybe FROM range(";
  struct Case {
    const char* name;
    json settings;
    int rows;
  };
  const Case cases[] = {
      {"tickets announced one per poll, empty replies before each chunk",
       {{"rowsPerBatch", 97},
        {"batchesPerChunk", 2},
        {"ticketsPerQuery", 4},
        {"ticketsPerPoll", 1},
        {"pollsBeforeTickets", 2},
        {"emptyRepliesPerChunk", 1}},
       5000},
      {"more tickets than chunks: some tickets are empty",
       {{"rowsPerBatch", 2}, {"ticketsPerQuery", 8}},
       5},
      {"many short chunks over several endpoints",
       {{"rowsPerBatch", 10}, {"chunksPerTicket", 3}, {"repeatTickets", false}},
       1000},
      {"an empty result", {{"ticketsPerQuery", 2}}, 0},
      {"tickets announced only after a while",
       {{"slowQueryMs", 200}, {"ticketsPerQuery", 2}},
       300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emu().reset();
    emu().configure(c.settings);
    const std::string sql = select + std::to_string(c.rows) + ") ORDER BY id";
    auto q = start(sql);
    ASSERT_TRUE(q.reader) << q.error->to_string();
    auto drained = drain(*q.reader);
    ASSERT_TRUE(drained.errors.empty()) << drained.errors[0].message;
    ASSERT_TRUE(drained.ended);
    // The end is reported only once finish-query has been attempted and the
    // transaction committed.
    expect_query_log(q.request_id, kStreamEnded);
    EXPECT_EQ(sorted_rows(drained.batches), engine_rows(emu().sql(sql)));
    // The end is reported again, without another request.
    const size_t logged = emu().requests().size();
    EXPECT_FALSE(q.reader->next()->has_value());
    q.reader.reset();
    EXPECT_EQ(emu().requests().size(), logged);
  }
}

// Fetchers take turns on the connection's idle transfers while their tickets sit
// on different hosts: each request still goes out on a connection already open
// to its own host, so a long result costs no handshake per chunk.
TEST_F(ExecEmulatorTest, EachTicketHostKeepsItsConnection) {
  emu().configure({{"rowsPerBatch", 10}, {"ticketsPerQuery", 3}});
  auto q = start("SELECT range AS id FROM range(3000)");  // 100 chunks per ticket
  ASSERT_TRUE(q.reader) << q.error->to_string();
  auto drained = drain(*q.reader);
  ASSERT_TRUE(drained.ended);
  ASSERT_TRUE(drained.errors.empty()) << drained.errors[0].message;
  std::map<std::string, std::set<int64_t>> connections;  // local address -> ids
  for (const auto& entry : entries_of(emu().requests(), q.request_id)) {
    const std::string kind = entry["kind"];
    if (kind != "query-status" && kind != "get-data" && kind != "finish-data") continue;
    connections[entry["localAddress"]].insert(entry["connectionId"].get<int64_t>());
  }
  ASSERT_EQ(connections.size(), 3u);
  for (const auto& [address, ids] : connections) {
    SCOPED_TRACE(address);
    // The query's own address also serves the status polls, which run beside
    // that ticket's data requests.
    EXPECT_LE(ids.size(), emu().endpoint().find(address) != std::string::npos ? 2u : 1u);
  }
}

// How a query ends early, and what the host and the server see.
struct EarlyEnd {
  const char* name;
  json settings;
  json fault;                                                     // null: none
  std::function<void(ExecEmulatorTest&, SharedQueryState&)> act;  // after one batch
  const char* reason;
  const char* error;  // the last error the reader reports; null: not read further
  columnar::Error::Code code;
};

TEST_F(ExecEmulatorTest, EveryEarlyEndSendsOneFinishQueryWithItsReason) {
  const json big = {{"rowsPerBatch", 1000}, {"ticketsPerQuery", 3}};
  const auto nothing = [](ExecEmulatorTest&, SharedQueryState&) {};
  const EarlyEnd cases[] = {
      {"cancel", big, nullptr,
       [](ExecEmulatorTest&, SharedQueryState& s) {
         ASSERT_TRUE(s.canceled_by_user().ok());
       },
       kCanceled, "Query canceled by user", columnar::Error::Code::Cancelled},
      {"invalidation by the next execute", big, nullptr,
       [](ExecEmulatorTest&, SharedQueryState& s) { ASSERT_TRUE(s.invalidate().ok()); },
       kInvalidated, "Query invalidated", columnar::Error::Code::IoError},
      {"drop", big, nullptr, nothing, kDropped, nullptr, columnar::Error::Code::IoError},
      {"server error status",
       {{"statusError", {{"code", 7}, {"description", "boom"}, {"afterPolls", 0}}},
        {"pollsBeforeTickets", 1000}},
       nullptr,
       nothing,
       kServerError,
       "Server error (status: 7, description: boom)",
       columnar::Error::Code::IoError},
      {"status request failing",
       {{"pollsBeforeTickets", 1000}},
       {{"kind", "query-status"}, {"action", "error"}, {"times", nullptr}},
       nothing,
       kInvalidResponse,
       nullptr,
       columnar::Error::Code::IoError},
      {"data request failing",
       big,
       {{"kind", "get-data"}, {"action", "error"}, {"times", nullptr}, {"skip", 1}},
       nothing,
       kInvalidResponse,
       nullptr,
       columnar::Error::Code::IoError},
      {"data reply moving its offset on without batches",
       big,
       {{"kind", "get-data"}, {"action", "data-prefix"}, {"next_delta", 1},
        {"empty_stream", true}, {"skip", 2}},
       nothing,
       kInvalidResponse,
       "Stream error: Internal Error: Failed getting data. err_code: 10001",
       columnar::Error::Code::IoError},
      {"data reply keeping its offset with batches",
       big,
       {{"kind", "get-data"}, {"action", "data-prefix"}, {"next_delta", 0},
        {"empty_stream", false}, {"skip", 2}},
       nothing,
       kInvalidResponse,
       "Stream error: Internal Error: Failed getting data. err_code: 10002",
       columnar::Error::Code::IoError},
      // Any next offset at or before the asked one: the third request asks for
      // offset 2 of the only ticket.
      {"data reply moving its offset back with batches",
       {{"rowsPerBatch", 1000}},
       {{"kind", "get-data"}, {"action", "data-prefix"}, {"next_delta", -1},
        {"empty_stream", false}, {"skip", 2}},
       nothing,
       kInvalidResponse,
       "Stream error: Internal Error: Failed getting data. err_code: 10002",
       columnar::Error::Code::IoError},
      {"data reply moving its offset back to the start with batches",
       {{"rowsPerBatch", 1000}},
       {{"kind", "get-data"}, {"action", "data-prefix"}, {"next_delta", -2},
        {"empty_stream", false}, {"skip", 2}},
       nothing,
       kInvalidResponse,
       "Stream error: Internal Error: Failed getting data. err_code: 10002",
       columnar::Error::Code::IoError},
      {"data reply cut in the middle of its body",
       big,
       {{"kind", "get-data"}, {"action", "reset-mid-body"}, {"skip", 2}},
       nothing,
       kInvalidResponse,
       nullptr,
       columnar::Error::Code::IoError},
  };
  const size_t threads_before = thread_count();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emu().reset();
    emu().configure(c.settings);
    if (!c.fault.is_null()) emu().add_fault(c.fault);
    auto q = start("SELECT range AS id FROM range(200000)");
    ASSERT_TRUE(q.reader) << q.error->to_string();
    const bool has_rows = !c.settings.contains("pollsBeforeTickets");
    if (has_rows) {
      auto first = drain(*q.reader, 1);
      ASSERT_EQ(first.batches.size(), 1u);
    }
    c.act(*this, q.state);
    if (std::string(c.name) == "drop") {
      q.reader.reset();  // returns once finish-query has been attempted
      expect_query_log(q.request_id, c.reason);
    } else {
      auto rest = drain(*q.reader);
      ASSERT_TRUE(rest.ended);
      ASSERT_FALSE(rest.errors.empty());
      if (c.error != nullptr) {
        EXPECT_EQ(rest.errors.back().message, c.error);
        EXPECT_EQ(rest.errors.back().code, c.code);
        for (const auto& e : rest.errors) EXPECT_EQ(e.code, c.code) << e.message;
      }
      if (c.error != nullptr && c.code != columnar::Error::Code::Cancelled) {
        // Only a cancel cuts the stream short: otherwise the error of each fetcher
        // still running reaches the host before the query's, and none is left
        // running. (A fetcher that found no work left may have ended cleanly;
        // before any ticket all three are still waiting.)
        std::string messages;
        for (const auto& e : rest.errors) messages += e.message + "\n";
        if (c.settings.contains("pollsBeforeTickets")) {
          EXPECT_EQ(rest.errors.size(), 4u) << messages;
        } else {
          EXPECT_GE(rest.errors.size(), 2u) << messages;
        }
        // A fetcher that handed over its error may still be on its way out.
        EXPECT_LE(settled_thread_count(threads_before), threads_before);
      }
      q.reader.reset();
    }
    // The released fetchers stop on their own; then nothing more may reach the
    // server for this query.
    EXPECT_LE(settled_thread_count(threads_before), threads_before);
    expect_query_log(q.request_id, c.reason);
  }
}

// Fetchers pausing between two attempts of a data request (the server asked them
// to slow down) do not hold the query's end: they stop at once when the query
// ends, and nothing is sent for it afterwards.
TEST_F(ExecEmulatorTest, FetchersPausingBeforeARetryDoNotHoldTheEnd) {
  client_ = test_support::emulator_client(emu().endpoint(), {3, 30s});
  emu().configure({{"rowsPerBatch", 1000}, {"ticketsPerQuery", 3}});
  emu().add_fault({{"kind", "get-data"}, {"action", "slowdown"}, {"times", nullptr}});
  auto q = start("SELECT range AS id FROM range(200000)");
  ASSERT_TRUE(q.reader) << q.error->to_string();
  ASSERT_TRUE(test_support::eventually(
      [&] { return emu().requests("get-data").size() >= 3; }));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(q.state.invalidate().ok());
  auto rest = drain(*q.reader);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_TRUE(rest.ended);
  ASSERT_FALSE(rest.errors.empty());
  EXPECT_EQ(rest.errors.back().message, "Query invalidated");
  q.reader.reset();
  expect_query_log(q.request_id, kInvalidated);
  EXPECT_EQ(emu().requests("get-data").size(), 3u);
}

TEST_F(ExecEmulatorTest, FetcherThatFailsToStartFinishesTheQueryOnce) {
  const size_t threads_before = thread_count();
  named_thread::testing::fail_spawns_starting_with("fetcher-thread-1");
  auto q = start("SELECT range AS id FROM range(100)");
  named_thread::testing::fail_spawns_starting_with("");
  ASSERT_FALSE(q.reader);
  EXPECT_EQ(q.error->kind(),
            zerv_record_batch_reader::Error::Kind::DataFetchingFailedToStart);
  EXPECT_TRUE(q.error->query_finished());
  EXPECT_EQ(q.error->to_string(),
            "Data fetching failed to start. (Failed to start fetcher thread: Resource "
            "temporarily unavailable)");
  // The keepalive thread has ended: no status request follows finish-query.
  EXPECT_LE(settled_thread_count(threads_before), threads_before);
  std::this_thread::sleep_for(50ms);
  expect_query_log(q.request_id, kClientError);
}

TEST_F(ExecEmulatorTest, BadStartRepliesStartNoThread) {
  const size_t threads_before = thread_count();
  const auto client = *client_;
  const auto provider = client::provider::ClientProvider::from_vips(client, {});
  auto reply_with = [](std::function<void(query::StartQueryResponse&)> change) {
    query::StartQueryResponse reply;
    reply.schema = std::make_shared<columnar::Schema>(std::vector<columnar::FieldPtr>{});
    change(reply);
    return reply;
  };
  auto failed = ZervRecordBatchReader::create(
      client, provider, external_operation(), SharedQueryState({1, 1}),
      reply_with([](auto& r) {
        r.status.status_code = query::ServerQueryStatusCode::error(3);
      }),
      {});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "Status code in query status is not success: 3");
  EXPECT_FALSE(failed.error().query_finished());
  auto early = ZervRecordBatchReader::create(
      client, provider, external_operation(), SharedQueryState({1, 1}),
      reply_with([](auto& r) {
        r.status.tickets.emplace_back().endpoint = std::string("127.0.0.1");
      }),
      {});
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(util::debug_string(early.error()), "EarlyTicketsNotExpected");
  EXPECT_EQ(thread_count(), threads_before);
  EXPECT_TRUE(emu().requests().empty());
}

TEST_F(ExecEmulatorTest, ThreadsCarryTheirNames) {
  emu().configure({{"pollsBeforeTickets", 1000}});
  auto q = start("SELECT 1 AS x");
  ASSERT_TRUE(q.reader);
  // The OS keeps 15 characters of a name; the threads name themselves as they start.
  std::multiset<std::string> names;
  test_support::eventually([&] {
    names = test_support::thread_names();
    return names.count("fetcher-thread-") >= 3 && names.count("keepalive-threa") >= 1;
  });
  EXPECT_EQ(names.count("keepalive-threa"), 1u);
  EXPECT_EQ(names.count("fetcher-thread-"), 3u);
}

// The host reads through the C stream interface; the stream outlives the client
// it was started with, and a cancel reaches the host as ECANCELED.
TEST_F(ExecEmulatorTest, CStreamOutlivesItsClientAndReportsCancelAsEcanceled) {
  emu().configure({{"rowsPerBatch", 1000}, {"ticketsPerQuery", 3}});
  auto q = start("SELECT range AS id FROM range(100000)");
  ASSERT_TRUE(q.reader);
  client_.reset();  // as when the statement and connection are released first
  ArrowArrayStream stream;
  columnar::export_reader(std::move(q.reader), &stream);
  ArrowArray array;
  ASSERT_EQ(stream.get_next(&stream, &array), 0);
  ASSERT_NE(array.release, nullptr);
  array.release(&array);

  ASSERT_TRUE(q.state.canceled_by_user().ok());
  int rc = 0;
  for (int i = 0; i < 1000; ++i) {
    rc = stream.get_next(&stream, &array);
    if (rc != 0 || array.release == nullptr) break;  // an error, or the end
    array.release(&array);
  }
  EXPECT_EQ(rc, ECANCELED);
  EXPECT_NE(std::string(stream.get_last_error(&stream)).find("Query canceled"),
            std::string::npos);
  stream.release(&stream);
  expect_query_log(q.request_id, kCanceled);
}

// Cancels and drops at varying points, many times: every query still ends with
// one finish-query, and no thread or descriptor is left behind.
TEST_F(ExecEmulatorTest, RepeatedCancelAndDropLeakNothing) {
  emu().configure(
      {{"rowsPerBatch", 500}, {"ticketsPerQuery", 3}, {"batchesPerChunk", 2}});
  // The client's connection pool holds descriptors while the client lives, so
  // the loop runs on a client of its own, released at the end.
  client_.reset();
  const size_t threads_before = thread_count();
  const size_t descriptors_before = descriptor_count();
  client_ = make_client(emu().endpoint());
  std::vector<std::pair<uint64_t, const char*>> ends;
  for (int i = 0; i < 50; ++i) {
    auto q = start("SELECT range AS id FROM range(20000)");
    ASSERT_TRUE(q.reader) << q.error->to_string();
    drain(*q.reader, i % 4);
    if (i % 2 == 0) {
      ASSERT_TRUE(q.state.canceled_by_user().ok());
      auto rest = drain(*q.reader);
      ASSERT_TRUE(rest.ended);
      ends.emplace_back(q.request_id, kCanceled);
    } else {
      ends.emplace_back(q.request_id, kDropped);
    }
  }
  client_.reset();
  EXPECT_LE(settled_thread_count(threads_before), threads_before);
  for (const auto& [id, reason] : ends) expect_query_log(id, reason);
  EXPECT_LE(descriptor_count(), descriptors_before);
}

}  // namespace
