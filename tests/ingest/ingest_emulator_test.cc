// The ingestion path against the server emulator: the requests each ingest mode
// sends, the table the server ends up with, the payload bound, and failures with
// the transaction rolled back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "logging/subscriber.h"
#include "src/adbc/bulk_ingest.h"
#include "src/ingest.h"
#include "tests/ingest/test_batches.h"
#include "tests/support/emulator_client.h"
#include "tests/support/emulator_suite.h"

namespace {

using adbc::bulk_ingest::IngestMode;
using adbc::error::Status;
using adbc::shared_transaction_context::SharedTransactionManager;
using adbc::statement::IngestBuilder;
using ingest_test::json;
using ingest_test::make_batch;
using ingest_test::rows_of;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Every test client uses this exponential-backoff retry config. The one-millisecond delay keeps
// retried requests from slowing the suite.
const client::zerv::ExponentialBackoffRetryConfig kRetry{3, std::chrono::milliseconds(1)};
// The schema name contains a slash, so SQL text and error messages quote it, as kSelect and
// kTableText show.
const protocol::TableRef kTable{"bucket/s", "t"};
// Ordering by score makes the engine's row order comparable to sorted_by_score.
constexpr const char* kSelect = "SELECT * FROM \"bucket/s\".t ORDER BY score";
constexpr const char* kTableText = "\"bucket/s\".\"t\"";

// The engine's rows in the test rendering: BIGINT arrives as text.
std::vector<json> engine_rows(const json& result) {
  std::vector<json> rows;
  for (const auto& row : result["rows"]) {
    json out = json::array();
    for (const auto& value : row) {
      if (value.is_number()) {
        out.push_back(value.get<double>());
      } else if (value.is_string() && out.empty()) {
        out.push_back(std::stod(value.get<std::string>()));  // the id column
      } else {
        out.push_back(value);
      }
    }
    rows.push_back(std::move(out));
  }
  return rows;
}

// Sorts by the third element, the score, to match the engine's ORDER BY score.
std::vector<json> sorted_by_score(std::vector<json> rows) {
  std::sort(rows.begin(), rows.end(),
            [](const json& a, const json& b) { return a[2] < b[2]; });
  return rows;
}

// A reader over `batches` that fails after them when `fail_at_end` is set.
class ScriptedReader final : public columnar::RecordBatchReader {
 public:
  // The schema is always make_batch(0)'s, whatever batches are given, so every scripted batch must
  // share that schema.
  ScriptedReader(std::vector<columnar::RecordBatch> batches, bool fail_at_end = false)
      : batches_(std::move(batches)), fail_at_end_(fail_at_end) {}
  columnar::SchemaPtr schema() override { return make_batch(0).schema(); }
  columnar::Result<std::optional<columnar::RecordBatch>> next() override {
    // next_ advances once per batch. After the last batch, every call either fails or returns an
    // empty optional.
    if (next_ < batches_.size()) return std::optional(batches_[next_++]);
    if (fail_at_end_) return columnar::invalid("bound stream broke");
    return std::optional<columnar::RecordBatch>();
  }

 private:
  std::vector<columnar::RecordBatch> batches_;
  size_t next_ = 0;
  bool fail_at_end_;
};

class IngestEmulatorTest : public test_support::EmulatorSuite {
 protected:
  // The emulator is reset for each test, and the client and provider are rebuilt for its endpoint.
  void SetUp() override {
    emu().reset();
    client_.emplace(test_support::emulator_client(emu().endpoint(), kRetry));
    provider_.emplace(client::provider::ClientProvider::from_vips(*client_, {}));
  }

  SharedTransactionManager auto_commit() const {
    return SharedTransactionManager::automatic(*provider_, ends_);
  }

  // Runs one bulk ingest inside an operation of the given transaction manager. With none given, it
  // uses a fresh auto-commit manager.
  adbc::error::Result<std::optional<int64_t>> ingest(
      IngestBuilder& builder, std::optional<SharedTransactionManager> tx = {}) {
    const auto operation =
        adbc::operation::Operation::create(tx ? tx->new_operation() : auto_commit());
    return adbc::bulk_ingest::execute_update(builder, *operation, *provider_);
  }

  // Background endings are shared by every manager the fixture creates, with a five-second
  // setting.
  const adbc::background_ends::SharedBackgroundEnds ends_ =
      std::make_shared<adbc::background_ends::BackgroundEnds>(std::chrono::seconds(5));

  static IngestBuilder builder_for(std::optional<IngestMode> mode,
                                   std::vector<columnar::RecordBatch> batches,
                                   bool fail_at_end = false) {
    IngestBuilder builder;
    builder.target_db_schema = kTable.schema;
    builder.target_table = kTable.table;
    builder.mode = mode;
    // The builder owns the reader. The ingest takes it away, which later tests check through
    // bound_data becoming null.
    builder.bound_data =
        std::make_unique<ScriptedReader>(std::move(batches), fail_at_end);
    return builder;
  }

  // The existing table holds one old row, (-1, 'old', -1.0, [1]). Its score sorts it first among
  // the expected rows.
  static void create_existing_table() {
    emu().sql("CREATE SCHEMA IF NOT EXISTS \"bucket/s\"");
    emu().sql(
        "CREATE TABLE \"bucket/s\".t (id BIGINT, label VARCHAR, score DOUBLE, tags "
        "INTEGER[])");
    emu().sql("INSERT INTO \"bucket/s\".t VALUES (-1, 'old', -1.0, [1])");
  }

  // The control endpoint answers 200 only when the count query succeeds, that is, only when the
  // table exists.
  static bool table_exists() {
    const auto reply = emu().control(
        "POST", "/sql", json{{"sql", "SELECT count(*) FROM \"bucket/s\".t"}}.dump());
    return reply.status == 200;
  }

  // Lists the kinds of requests recorded since the last reset or clear, in the order they were
  // sent.
  static std::vector<std::string> kinds() {
    std::vector<std::string> out;
    for (const auto& entry : emu().requests()) out.push_back(entry["kind"]);
    return out;
  }

  std::optional<client::zerv::Client> client_;
  std::optional<client::provider::ClientProvider> provider_;
};

TEST_F(IngestEmulatorTest, EveryModeSendsItsRequestsAndLeavesItsTable) {
  // Eighty rows are bound in two batches. The second argument is the first row index, so the
  // batches cover rows 0–49 and 50–79.
  const std::vector<columnar::RecordBatch> bound = {make_batch(50, 0),
                                                    make_batch(30, 50)};
  const std::vector<json> old_row = {json::array({-1.0, "old", -1.0, {1}})};
  std::vector<json> old_and_new = old_row;
  for (auto& row : rows_of(bound)) old_and_new.push_back(row);
  const std::vector<json> only_new = rows_of(bound);

  struct Case {
    const char* name;
    std::optional<IngestMode> mode;
    bool exists;
    std::vector<std::string> requests;
    const char* error;                       // null: success with 80 rows
    std::optional<std::vector<json>> table;  // none: no table afterwards
  };
  const std::vector<std::string> insert2 = {"insert-rows", "insert-rows"};
  // Builds an expected request list. It starts with start-transaction and table-stats, then the
  // mode's own requests, then two insert-rows (one per bound batch) when inserts is set, then the
  // end. For example, seq({"drop-table", "create-table"}, true, "commit") gives seven requests
  // ending in commit.
  auto seq = [&](std::vector<std::string> head, bool inserts, const char* end) {
    head.insert(head.begin(), {"start-transaction", "table-stats"});
    if (inserts) head.insert(head.end(), insert2.begin(), insert2.end());
    head.push_back(end);
    return head;
  };
  const Case cases[] = {
      {"unset means create", std::nullopt, false, seq({"create-table"}, true, "commit"),
       nullptr, only_new},
      {"create, missing", IngestMode::Create, false,
       seq({"create-table"}, true, "commit"), nullptr, only_new},
      {"create, exists", IngestMode::Create, true, seq({}, false, "rollback"),
       "already exists", old_row},
      {"append, missing", IngestMode::Append, false, seq({}, false, "rollback"),
       "does not exist", std::nullopt},
      {"append, exists", IngestMode::Append, true, seq({}, true, "commit"), nullptr,
       old_and_new},
      {"replace, exists", IngestMode::Replace, true,
       seq({"drop-table", "create-table"}, true, "commit"), nullptr, only_new},
      {"replace, missing", IngestMode::Replace, false,
       seq({"create-table"}, true, "commit"), nullptr, only_new},
      {"create-append, exists", IngestMode::CreateAppend, true, seq({}, true, "commit"),
       nullptr, old_and_new},
      {"create-append, missing", IngestMode::CreateAppend, false,
       seq({"create-table"}, true, "commit"), nullptr, only_new},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emu().reset();
    if (c.exists) create_existing_table();
    // Clearing the recorded requests after the setup SQL means kinds() sees only the ingestion's
    // requests.
    emu().control("DELETE", "/requests");

    IngestBuilder builder = builder_for(c.mode, bound);
    auto result = ingest(builder);
    if (c.error == nullptr) {
      ASSERT_TRUE(result.ok()) << result.error().message;
      EXPECT_EQ(*result, std::optional<int64_t>(80));
    } else {
      ASSERT_FALSE(result.ok());
      // Both refusals report InvalidState with "Table " and the quoted name, followed by "already
      // exists" or "does not exist".
      EXPECT_EQ(result.error().status, Status::InvalidState);
      EXPECT_EQ(result.error().message,
                std::string("Table ") + kTableText + " " + c.error);
    }
    EXPECT_THAT(kinds(), ElementsAreArray(c.requests));
    // The bound data is taken; the rest of the configuration stays.
    EXPECT_EQ(builder.bound_data, nullptr);
    EXPECT_EQ(builder.mode, c.mode);
    // After a failed append to a missing table, no table exists. After a failed create over an
    // existing table, only the old row is left.
    ASSERT_EQ(table_exists(), c.table.has_value());
    if (c.table) {
      EXPECT_EQ(engine_rows(emu().sql(kSelect)), sorted_by_score(*c.table));
    }
  }
}

TEST_F(IngestEmulatorTest, EmptyBoundStreamStillPreparesTheTable) {
  std::vector<std::string> lines;
  const logging::Subscriber subscriber(
      logging::Filter(logging::LevelFilter::Debug),
      {logging::Layer{false, [&](std::string line) { lines.push_back(line); }, {}}});
  logging::ScopedDefault scope(subscriber);

  IngestBuilder builder = builder_for(IngestMode::Create, {});
  auto result = ingest(builder);
  // Finds the debug line that announces the ingestion and checks it names the target, the mode and
  // the data schema.
  const auto executing = std::find_if(lines.begin(), lines.end(), [](const auto& line) {
    return line.find("Executing Ingestion") != std::string::npos;
  });
  ASSERT_NE(executing, lines.end());
  EXPECT_THAT(*executing, HasSubstr("adbc_driver_verodo::adbc::statement"));
  EXPECT_THAT(*executing,
              HasSubstr("ingestion=ReadyIngestion { table_ref: TableRef { schema: "
                        "\"bucket/s\", table: \"t\" }, mode: Create, data_schema: "));
  ASSERT_TRUE(result.ok()) << result.error().message;
  // An empty stream reports zero rows, but the table is still created and the transaction
  // committed.
  EXPECT_EQ(*result, std::optional<int64_t>(0));
  EXPECT_THAT(kinds(), ElementsAreArray({"start-transaction", "table-stats",
                                         "create-table", "commit"}));
  EXPECT_TRUE(engine_rows(emu().sql(kSelect)).empty());
  // The created table has the bound schema.
  const auto columns = emu().sql(kSelect)["columns"];
  // The created table's columns follow the order of the bound schema.
  EXPECT_EQ(columns, json::array({"id", "label", "score", "tags"}));
}

TEST_F(IngestEmulatorTest, ConfigurationIsCheckedBeforeAnyRequest) {
  IngestBuilder no_schema = builder_for(IngestMode::Create, {make_batch(1)});
  // Without a schema name, the table is not fully qualified, and the ingest is refused with
  // InvalidState.
  no_schema.target_db_schema.reset();
  auto result = ingest(no_schema);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().status, Status::InvalidState);
  EXPECT_EQ(
      result.error().message,
      "Ingest requires fully qualified table. got schema: None, table: Some(\"t\")");

  // The first ingest consumes the bound data. A second call on the same builder fails before any
  // request, as the empty kinds() confirms.
  IngestBuilder once = builder_for(IngestMode::CreateAppend, {make_batch(3)});
  ASSERT_TRUE(ingest(once).ok());
  emu().control("DELETE", "/requests");
  // A second update without a new bind.
  result = ingest(once);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().status, Status::InvalidState);
  EXPECT_EQ(result.error().message, "Ingestion requires bound data");
  EXPECT_TRUE(kinds().empty());
}

TEST_F(IngestEmulatorTest, ServerErrorMidIngestionRollsBackAndStopsSending) {
  // With skip 1, the first insert succeeds and the second fails. The third batch is then never
  // sent, and the transaction is rolled back.
  emu().add_fault({{"kind", "insert-rows"},
                   {"action", "error"},
                   {"skip", 1},
                   {"code", "InternalError"},
                   {"message", "disk full"}});
  IngestBuilder builder = builder_for(
      IngestMode::Create, {make_batch(10), make_batch(10, 10), make_batch(5, 20)});
  auto result = ingest(builder);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().status, Status::Internal);
  EXPECT_THAT(result.error().message, HasSubstr("InsertRowsRequest"));
  EXPECT_THAT(result.error().message, HasSubstr("disk full"));
  EXPECT_THAT(kinds(),
              ElementsAreArray({"start-transaction", "table-stats", "create-table",
                                "insert-rows", "insert-rows", "rollback"}));
  // The table was created in the rolled-back transaction.
  EXPECT_FALSE(table_exists());
}

// The batches read before the failure are sent first, whether their payloads
// were prepared ahead (large ones) or not.
TEST_F(IngestEmulatorTest, BoundStreamErrorRollsBackAfterSendingWhatWasRead) {
  struct Case {
    std::vector<columnar::RecordBatch> batches;
    size_t inserts;
  };
  // One small batch needs one insert. The two batches with 1000-character labels need three
  // inserts between them. In both cases, every insert succeeds before the stream fails at its end.
  const Case cases[] = {{{make_batch(4)}, 1},
                        {{make_batch(6000, 0, 1000), make_batch(3000, 6000, 1000)}, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inserts);
    emu().reset();
    IngestBuilder builder = builder_for(IngestMode::Create, c.batches, true);
    auto result = ingest(builder);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().status, Status::Internal);
    EXPECT_EQ(result.error().message, "bound stream broke");
    const json inserts = emu().requests("insert-rows");
    ASSERT_EQ(inserts.size(), c.inserts);
    for (const auto& entry : inserts) EXPECT_EQ(entry["status"], 204);
    EXPECT_EQ(kinds().back(), "rollback");
    EXPECT_FALSE(table_exists());
  }
}

// Ingesting with Create into an existing table fails. The failing rollback's text is then appended
// after the original message, followed by the rollback's own message.
TEST_F(IngestEmulatorTest, FailedRollbackIsAppendedToTheIngestionError) {
  create_existing_table();
  emu().add_fault({{"kind", "rollback"}, {"action", "error"}, {"message", "gone"}});
  IngestBuilder builder = builder_for(IngestMode::Create, {make_batch(1)});
  auto result = ingest(builder);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().status, Status::InvalidState);
  EXPECT_THAT(
      result.error().message,
      testing::StartsWith(std::string("Table ") + kTableText +
                          " already existsWhile the above error, another occured: "));
  EXPECT_THAT(result.error().message, HasSubstr("gone"));
}

// Both ingests run in one connection transaction. There is only one start-transaction, and no
// commit until the transaction is closed. The second table-stats sees the table that the first
// ingest created.
TEST_F(IngestEmulatorTest, ManualModeIngestsInTheConnectionTransaction) {
  const auto manual = SharedTransactionManager::manual(*provider_, ends_);
  IngestBuilder first = builder_for(IngestMode::Create, {make_batch(5)});
  ASSERT_TRUE(ingest(first, manual).ok());
  IngestBuilder second = builder_for(IngestMode::Append, {make_batch(5, 5)});
  ASSERT_TRUE(ingest(second, manual).ok());
  EXPECT_THAT(kinds(),
              ElementsAreArray({"start-transaction", "table-stats", "create-table",
                                "insert-rows", "table-stats", "insert-rows"}));
  EXPECT_FALSE(table_exists());  // not committed yet
  // Once on_close_transaction(false) succeeds, all ten rows from the two ingests can be read.
  ASSERT_TRUE(manual.on_close_transaction(false).ok());
  EXPECT_EQ(engine_rows(emu().sql(kSelect)), rows_of({make_batch(5), make_batch(5, 5)}));
}

// Real 5 MiB payloads: a batch estimated just within the bound goes as one
// request, one estimated just above it is split; every payload fits and the
// server holds every row.
TEST_F(IngestEmulatorTest, PayloadsStayWithinFiveMebibytes) {
  // Long labels make the size estimate grow quickly with the row count.
  constexpr size_t kLabel = 1000;
  auto estimate_of = [&](int64_t rows) {
    return *ingest::approximate_size(make_batch(rows, 0, kLabel));
  };
  // The most rows whose estimate stays within the bound.
  int64_t lo = 1, hi = 8000;
  ASSERT_GT(estimate_of(hi), ingest::kMaxPayloadSize);
  while (hi - lo > 1) {
    const int64_t mid = (lo + hi) / 2;
    (estimate_of(mid) <= ingest::kMaxPayloadSize ? lo : hi) = mid;
  }
  struct Case {
    int64_t rows;
    size_t requests;
  };
  for (const Case c : {Case{lo, 1}, Case{hi, 2}}) {
    SCOPED_TRACE(c.rows);
    emu().reset();
    const auto batch = make_batch(c.rows, 0, kLabel);
    IngestBuilder builder = builder_for(IngestMode::Create, {batch});
    auto result = ingest(builder);
    ASSERT_TRUE(result.ok()) << result.error().message;
    const json inserts = emu().requests("insert-rows");
    ASSERT_EQ(inserts.size(), c.requests);
    for (const auto& entry : inserts) {
      // bodyLength is the size of the request body the emulator received, and it must never exceed
      // the bound.
      EXPECT_LE(entry["bodyLength"].get<uint64_t>(), ingest::kMaxPayloadSize);
      EXPECT_EQ(entry["status"], 204);
    }
    EXPECT_EQ(engine_rows(emu().sql(kSelect)), rows_of(batch));
  }
}

// One batch split into three payloads: the second fails, the third is never sent.
TEST_F(IngestEmulatorTest, FailedPayloadEndsTheBatch) {
  // The table is created up front because send_batch is called directly, without the ingest that
  // would create it.
  emu().sql("CREATE SCHEMA IF NOT EXISTS \"bucket/s\"");
  emu().sql(
      "CREATE TABLE \"bucket/s\".t (id BIGINT, label VARCHAR, score DOUBLE, tags "
      "INTEGER[])");
  emu().add_fault({{"kind", "insert-rows"}, {"action", "error"}, {"skip", 1}});
  // An estimate above twice the bound means at least three payloads. After the second payload
  // fails, only two insert requests are recorded.
  const auto batch = make_batch(12000, 0, 1000);
  ASSERT_GT(*ingest::approximate_size(batch), 2 * ingest::kMaxPayloadSize);
  auto txid = client_->start_transaction();
  ASSERT_TRUE(txid.ok());
  auto sent = ingest::send_batch(*client_, *txid, kTable, batch);
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().status, Status::Internal);
  EXPECT_THAT(sent.error().message, HasSubstr("InsertRowsRequest"));
  const json inserts = emu().requests("insert-rows");
  ASSERT_EQ(inserts.size(), 2u);
  EXPECT_EQ(inserts[0]["status"], 204);
  EXPECT_EQ(inserts[1]["status"], 500);
}

TEST_F(IngestEmulatorTest, SlicedBatchesArriveAsTheirOwnRows) {
  const auto whole = make_batch(100);
  const std::vector<columnar::RecordBatch> bound = {
      whole.slice(0, 33), whole.slice(33, 1), whole.slice(34, 66)};
  IngestBuilder builder = builder_for(IngestMode::Create, bound);
  auto result = ingest(builder);
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(*result, std::optional<int64_t>(100));
  EXPECT_EQ(engine_rows(emu().sql(kSelect)), rows_of(whole));
}

// Rows bound as a slice of a host's large array go as the same requests as the
// same rows in buffers of their own, wherever the slice starts: the large
// array's buffers hold about 20 MB, far more than one request carries.
TEST_F(IngestEmulatorTest, SliceOfALargeArrayGoesAsItsOwnRowsNeed) {
  constexpr int64_t kLarge = 400000;
  constexpr size_t kLabel = 20;
  const auto large = make_batch(kLarge, 0, kLabel);
  ASSERT_GT(large.memory_size(), 3 * static_cast<int64_t>(ingest::kMaxPayloadSize));
  // Ingests one bound batch into a fresh emulator and checks the row count the server holds. It
  // returns how many insert requests were sent.
  auto requests_for = [&](const columnar::RecordBatch& bound) {
    emu().reset();
    IngestBuilder builder = builder_for(IngestMode::Create, {bound});
    auto result = ingest(builder);
    EXPECT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(emu().sql("SELECT count(*) AS n FROM \"bucket/s\".t")["rows"][0][0],
              std::to_string(bound.num_rows()));
    return emu().requests("insert-rows").size();
  };
  struct Case {
    int64_t offset, rows;
  };
  // The cases take slices at the start, at the end, in the middle and over a large tail. The
  // sliced batches must send as many requests as the same rows in buffers of their own, so sizing
  // counts only the rows in view.
  for (const Case c : {Case{0, 10}, Case{kLarge - 10, 10}, Case{kLarge / 2, 1000},
                       Case{kLarge - 1000, 1000}, Case{kLarge - 150000, 150000}}) {
    SCOPED_TRACE(testing::Message() << c.rows << " rows at " << c.offset);
    const size_t own = requests_for(make_batch(c.rows, c.offset, kLabel));
    if (c.rows <= 1000) {
      // Up to 1000 rows with short labels fit in a single request.
      EXPECT_EQ(own, 1u);
    }
    EXPECT_EQ(requests_for(large.slice(c.offset, c.rows)), own);
  }
}

}  // namespace
