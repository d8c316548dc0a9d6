// Ingestion through the statement against the server emulator: options, bound
// data and execute_update, with and without the DuckDB list conversion.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "columnar/builder.h"
#include "columnar/c_data.h"
#include "src/adbc/statement.h"
#include "tests/adbc/c_api.h"
#include "tests/ingest/test_batches.h"
#include "tests/support/emulator_client.h"
#include "tests/support/emulator_suite.h"

namespace {

using adbc::error::Status;
using adbc::shared_transaction_context::SharedTransactionManager;
using adbc::statement::ZervStatement;
using columnar::field;
using ingest_test::json;
using ::testing::ElementsAreArray;

// The exact refusal message expected when a null float item would have to become a non-nullable
// item; it is compared verbatim with the error from execute_update.
constexpr const char* kNullItems =
    "Cannot cast DuckDB list with nullable items to VeroDO list with non-nullable items "
    "because null values are present";

// Classifies the option name into the key type that set_option takes.
capi::StatementOptionKey key(std::string_view text) {
  return capi::StatementOptionKey::classify(text);
}
capi::OptionValue str(std::string v) { return capi::OptionValue::string(std::move(v)); }

// DuckDB's layout: list items named "element", nullable float items. With
// `null_item` row 1's second float is null; with `null_row` too, row 1's vector is
// NULL and DuckDB's nulls fill both of its items.
columnar::RecordBatch duckdb_batch(bool null_item, bool null_row = false) {
  // Builds three rows with ids 0 to 2. Row i has i tags, each 10*i+k, so row 2 has [20, 21]. Row i
  // also has two floats, i + k/2, so row 1 has [1.0, 1.5].
  columnar::Int32Builder ids;
  columnar::ListBuilder tags(std::make_unique<columnar::Int32Builder>(),
                             columnar::ItemField{"element", true});
  columnar::Float32Builder floats;
  for (int32_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(ids.append(i).ok());
    EXPECT_TRUE(tags.append().ok());
    for (int32_t k = 0; k < i; ++k) {
      EXPECT_TRUE(tags.values_as<columnar::Int32Builder>().append(10 * i + k).ok());
    }
    for (int32_t k = 0; k < 2; ++k) {
      // A float is null only in row 1. With null_item alone, only its second float (k == 1) is
      // null. With null_row, both of its floats are null.
      const bool null = i == 1 && ((null_item && k == 1) || null_row);
      EXPECT_TRUE((null ? floats.append_null() : floats.append(i + k / 2.0f)).ok());
    }
  }
  const auto vector_item = field("element", columnar::float32());
  columnar::ValidityBuilder slots;
  // The vector column's validity: when null_row is set, only row 1 is invalid, so null_slots is 1;
  // otherwise it is 0.
  for (int32_t i = 0; i < 3; ++i) EXPECT_TRUE(slots.append(!null_row || i != 1).ok());
  const int64_t null_slots = slots.null_count();
  // Assembled directly from its validity and child buffers with offset 0. The fixed-size list
  // therefore keeps two float slots per row even where the row itself is null.
  auto vectors =
      columnar::ArrayData::make(columnar::fixed_size_list(vector_item, 2), 3,
                                {*slots.finish()}, null_slots, 0, {*floats.finish()});
  // The tags item is named "element", matching the ItemField given to the ListBuilder, so the
  // schema agrees with the built arrays.
  auto schema = columnar::schema(
      {field("id", columnar::int32()),
       field("tags", columnar::list(field("element", columnar::int32()))),
       field("vec", columnar::fixed_size_list(vector_item, 2))});
  auto batch =
      columnar::RecordBatch::make(schema, {*ids.finish(), *tags.finish(), vectors});
  EXPECT_TRUE(batch.ok()) << batch.error().describe();
  return std::move(batch).value();
}

class IngestStatementTest : public test_support::EmulatorSuite {
 protected:
  // The shared emulator is reset before each test. The tests count rows and inspect recorded
  // requests, so anything left over from earlier tests would change those results.
  void SetUp() override { emu().reset(); }

  // Each call builds a fresh statement with its own automatic transaction manager. It is aimed at
  // "bucket/s".v in create_append mode, so the first ingestion creates the table and later ones
  // append to it.
  static std::unique_ptr<ZervStatement> statement(bool duckdb_conversion) {
    const auto client = test_support::emulator_client(emu().endpoint(),
                                                      {3, std::chrono::milliseconds(1)});
    auto provider = client::provider::ClientProvider::from_vips(client, {});
    auto s = std::make_unique<ZervStatement>(ZervStatement::Parts{
        .tx = SharedTransactionManager::automatic(provider, std::make_shared<adbc::background_ends::BackgroundEnds>(std::chrono::seconds(5)))
                  .new_operation(),
        .client_provider = provider,
        .session_parameters = {},
        .duckdb_conversion = duckdb_conversion,
    });
    EXPECT_TRUE(s->set_option(key("adbc.ingest.target_db_schema"), str("bucket/s")).ok());
    EXPECT_TRUE(s->set_option(key("adbc.ingest.target_table"), str("v")).ok());
    EXPECT_TRUE(
        s->set_option(key("adbc.ingest.mode"), str("adbc.ingest.mode.create_append"))
            .ok());
    return s;
  }

  // The reader takes the schema of the first batch, so callers must pass at least one batch.
  static capi::Done bind(ZervStatement& s, std::vector<columnar::RecordBatch> batches) {
    auto schema = batches.front().schema();
    return s.bind_reader(
        std::make_unique<columnar::InMemoryReader>(schema, std::move(batches)));
  }

  // Ordering by id makes the returned "rows" array comparable with a fixed JSON value.
  static json rows() {
    return emu().sql("SELECT * FROM \"bucket/s\".v ORDER BY id")["rows"];
  }
};

TEST_F(IngestStatementTest, UpdateIngestsBoundDataAndNeedsANewBindEachTime) {
  auto s = statement(false);
  // Two batches of 20 and 5 rows are bound in one reader, and the update reports their sum: 25.
  ASSERT_TRUE(
      bind(*s, {ingest_test::make_batch(20), ingest_test::make_batch(5, 20)}).ok());
  auto count = s->execute_update();
  ASSERT_TRUE(count.ok()) << count.error().message;
  EXPECT_EQ(*count, std::optional<int64_t>(25));

  // The bound data is consumed by the first execute_update, so a second call without a new bind
  // fails with InvalidState.
  auto again = s->execute_update();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().status, Status::InvalidState);
  EXPECT_EQ(again.error().message, "Ingestion requires bound data");

  ASSERT_TRUE(bind(*s, {ingest_test::make_batch(5, 25)}).ok());
  count = s->execute_update();
  ASSERT_TRUE(count.ok()) << count.error().message;
  // The rebind adds ids 25 to 29, so the table holds 20 + 5 + 5 = 30 rows.
  EXPECT_EQ(*count, std::optional<int64_t>(5));
  EXPECT_EQ(emu().sql("SELECT count(*) AS n FROM \"bucket/s\".v")["rows"][0][0], "30");
}

TEST_F(IngestStatementTest, DuckdbConversionRenamesItemsAndRequiresFloatItems) {
  auto converted = statement(true);
  ASSERT_TRUE(bind(*converted, {duckdb_batch(false)}).ok());
  auto count = converted->execute_update();
  ASSERT_TRUE(count.ok()) << count.error().message;
  EXPECT_EQ(*count, std::optional<int64_t>(3));
  // Row 1 reads back as [1, [10], [1.0, 1.5]]: the tags and floats come straight from
  // duckdb_batch's formulas.
  const json expected = json::parse(R"([[0, [], [0.0, 0.5]], [1, [10], [1.0, 1.5]],
                                        [2, [20, 21], [2.0, 2.5]]])");
  EXPECT_EQ(rows(), expected);

  // A null float item cannot become a non-nullable item: nothing is inserted.
  emu().control("DELETE", "/requests");
  ASSERT_TRUE(bind(*converted, {duckdb_batch(true)}).ok());
  auto refused = converted->execute_update();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().status, Status::Internal);
  EXPECT_EQ(refused.error().message, kNullItems);
  // The request log was cleared just before the bind, so it holds only this refused ingestion.
  std::vector<std::string> kinds;
  for (const auto& entry : emu().requests()) kinds.push_back(entry["kind"]);
  // A transaction is started and the table statistics requested, then the transaction is rolled
  // back. The three rows from the first ingestion therefore remain.
  EXPECT_THAT(kinds, ElementsAreArray({"start-transaction", "table-stats", "rollback"}));
  EXPECT_EQ(rows().size(), 3u);

  // Without the conversion the same data goes in as bound.
  auto plain = statement(false);
  // The table is dropped so the plain statement's create_append makes it anew rather than
  // appending to the table the converted statement created.
  emu().sql("DROP TABLE \"bucket/s\".v");
  ASSERT_TRUE(bind(*plain, {duckdb_batch(true)}).ok());
  count = plain->execute_update();
  ASSERT_TRUE(count.ok()) << count.error().message;
  // Row 1, column vec keeps its null second item when no conversion is applied.
  EXPECT_EQ(rows()[1][2], json::parse("[1.0, null]"));
}

// Nulls that no row holds are no reason to refuse: the items of a NULL vector, and
// a null item outside the rows bound.
TEST_F(IngestStatementTest, DuckdbConversionIgnoresNullItemsNoRowHolds) {
  auto converted = statement(true);
  // With null_row, row 1's vector is NULL even though its float slots hold nulls. The converted
  // statement still accepts it, and the row reads back with a null vec.
  ASSERT_TRUE(bind(*converted, {duckdb_batch(false, true)}).ok());
  auto count = converted->execute_update();
  ASSERT_TRUE(count.ok()) << count.error().message;
  EXPECT_EQ(rows(), json::parse(R"([[0, [], [0.0, 0.5]], [1, [10], null],
                                    [2, [20, 21], [2.0, 2.5]]])"));

  emu().sql("DROP TABLE \"bucket/s\".v");
  const auto with_null_item = duckdb_batch(true);
  // Rows 0 and 2 are bound as two one-row slices. Row 1's null float still lies in the shared
  // buffers but in no bound row, so ingestion succeeds.
  ASSERT_TRUE(
      bind(*converted, {with_null_item.slice(0, 1), with_null_item.slice(2, 1)}).ok());
  count = converted->execute_update();
  ASSERT_TRUE(count.ok()) << count.error().message;
  EXPECT_EQ(rows(), json::parse(R"([[0, [], [0.0, 0.5]], [2, [20, 21], [2.0, 2.5]]])"));
}

// Columns the IPC writer cannot write are refused before any request, through the
// function table as a host binds them: no transaction, no table created or
// dropped.
class IngestFunctionTableTest : public test_support::EmulatorSuite {
 protected:
  void SetUp() override {
    emu().reset();
    // The database and connection are opened through the C function table. A failed ASSERT here
    // stops the test before the body runs.
    auto o =
        api.init_database(db, test_support::emulator_database_options(emu().endpoint()));
    ASSERT_EQ(o.status, ADBC_STATUS_OK) << o.message;
    o = api.init_connection(conn, db);
    ASSERT_EQ(o.status, ADBC_STATUS_OK) << o.message;
  }
  void TearDown() override {
    // The connection is released before the database it was opened on.
    api.run(api->ConnectionRelease, &conn);
    api.run(api->DatabaseRelease, &db);
  }

  // Binds a stream of `schema` (no batches: the schema alone decides) to a new
  // ingestion into "bucket/s".v and executes the update.
  adbc::testing::Outcome ingest(columnar::SchemaPtr schema, const char* mode) {
    // The statement lives only inside this call: it is released before the outcome is returned.
    AdbcStatement stmt{};
    EXPECT_EQ(api.run(api->StatementNew, &conn, &stmt).status, ADBC_STATUS_OK);
    for (const auto& [k, v] : {std::pair{"adbc.ingest.target_db_schema", "bucket/s"},
                               {"adbc.ingest.target_table", "v"},
                               {"adbc.ingest.mode", mode}}) {
      EXPECT_EQ(api.run(api->StatementSetOption, &stmt, k, v).status, ADBC_STATUS_OK);
    }
    ArrowArrayStream stream{};
    // The stream carries a schema and zero batches, so any refusal can only come from the column
    // types.
    columnar::export_reader(std::make_unique<columnar::InMemoryReader>(
                                std::move(schema), std::vector<columnar::RecordBatch>{}),
                            &stream);
    EXPECT_EQ(api.run(api->StatementBindStream, &stmt, &stream).status, ADBC_STATUS_OK);
    // ExecuteQuery is called with null output stream and null row-count pointers, which is how an
    // update without results is run through the table.
    const auto outcome =
        api.run(api->StatementExecuteQuery, &stmt,
                static_cast<ArrowArrayStream*>(nullptr), static_cast<int64_t*>(nullptr));
    api.run(api->StatementRelease, &stmt);
    return outcome;
  }

  adbc::testing::CApi api;
  AdbcDatabase db{};
  AdbcConnection conn{};
};

TEST_F(IngestFunctionTableTest, UnwritableColumnsAreRefusedBeforeAnyRequest) {
  using columnar::struct_;
  // A pre-existing table holding one row (7) shows that no mode, replace included, touches the
  // table when a column is refused.
  emu().sql("CREATE SCHEMA \"bucket/s\"");
  emu().sql("CREATE TABLE \"bucket/s\".v (id INTEGER)");
  emu().sql("INSERT INTO \"bucket/s\".v VALUES (7)");
  const auto id = field("id", columnar::int32());
  struct Case {
    columnar::FieldPtr column;
    const char* unwritable;
  };
  // The nested cases report the innermost unwritable type: a list of utf8_view names utf8_view,
  // and a struct holding binary_view names binary_view.
  const Case cases[] = {
      {field("s", columnar::utf8_view()), "utf8_view"},
      {field("b", columnar::binary_view()), "binary_view"},
      {field("l", columnar::list(columnar::utf8_view())), "utf8_view"},
      {field("st", struct_({id, field("b", columnar::binary_view())})), "binary_view"},
      {field("ls", columnar::list(struct_({field("s", columnar::utf8_view())}))),
       "utf8_view"},
  };
  for (const Case& c : cases) {
    for (const char* mode : {"adbc.ingest.mode.create", "adbc.ingest.mode.replace",
                             "adbc.ingest.mode.create_append"}) {
      SCOPED_TRACE(c.column->to_string() + " " + mode);
      // The request log is cleared per case and mode, so the emptiness check covers only this
      // ingestion.
      emu().control("DELETE", "/requests");
      const auto outcome = ingest(columnar::schema({id, c.column}), mode);
      EXPECT_EQ(outcome.status, ADBC_STATUS_NOT_IMPLEMENTED);
      EXPECT_EQ(outcome.message, "Ingestion of column '" + c.column->name() +
                                     "' of type " + c.column->type()->to_string() +
                                     " is not supported: " + c.unwritable +
                                     " data cannot be sent to the server");
      EXPECT_TRUE(emu().requests().empty()) << emu().requests().dump();
      EXPECT_EQ(emu().sql("SELECT id FROM \"bucket/s\".v")["rows"], json::parse("[[7]]"));
    }
  }
}

// Ingestion options stay on the statement until they are changed: a later
// ingestion that names only its table (as a host reusing its cursor without a
// schema does) goes to the schema named before.
TEST_F(IngestFunctionTableTest, IngestionOptionsStayUntilChanged) {
  AdbcStatement stmt{};
  ASSERT_EQ(api.run(api->StatementNew, &conn, &stmt).status, ADBC_STATUS_OK);
  // One three-row batch is re-exported into a fresh stream for each ingestion, since each bind
  // takes a new stream.
  const columnar::RecordBatch batch = ingest_test::make_batch(3);
  auto ingest_with = [&](std::vector<std::pair<const char*, const char*>> options) {
    for (const auto& [k, v] : options) {
      EXPECT_EQ(api.run(api->StatementSetOption, &stmt, k, v).status, ADBC_STATUS_OK);
    }
    ArrowArrayStream stream{};
    columnar::export_reader(
        std::make_unique<columnar::InMemoryReader>(
            batch.schema(), std::vector<columnar::RecordBatch>{batch}),
        &stream);
    EXPECT_EQ(api.run(api->StatementBindStream, &stmt, &stream).status, ADBC_STATUS_OK);
    // Starts at -1 so that a row count the driver never writes fails the check for 3.
    int64_t rows = -1;
    const auto o = api.run(api->StatementExecuteQuery, &stmt,
                           static_cast<ArrowArrayStream*>(nullptr), &rows);
    EXPECT_EQ(o.status, ADBC_STATUS_OK) << o.message;
    EXPECT_EQ(rows, 3);
  };
  ingest_with({{"adbc.ingest.target_db_schema", "bucket/s"},
               {"adbc.ingest.target_table", "first"},
               {"adbc.ingest.mode", "adbc.ingest.mode.create"}});
  // Only the table and mode are set here. The schema "bucket/s" still comes from the first call on
  // the same statement.
  ingest_with({{"adbc.ingest.target_table", "second"},
               {"adbc.ingest.mode", "adbc.ingest.mode.create"}});
  api.run(api->StatementRelease, &stmt);
  // The count comes back as the string "3", as the emulator's JSON rows render it.
  EXPECT_EQ(emu().sql("SELECT count(*) FROM \"bucket/s\".second")["rows"],
            json::parse(R"([["3"]])"));
}

}  // namespace
