// The catalog and statistics calls as a host makes them, through the ADBC 1.1.0
// function table, against the server emulator.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/adbc/c_api.h"
#include "tests/catalog/render.h"
#include "tests/support/emulator_suite.h"

namespace adbc {
namespace {

using catalog_test::read_stream;
using catalog_test::render_rows;
using ::testing::ElementsAre;
using namespace adbc::testing;

class CatalogCApiTest : public test_support::LoggedEmulatorSuite {
 protected:
  void SetUp() override {
    // The emulator is shared across the suite, so it is wiped and reseeded before every test: one
    // schema whose name holds a slash, and one table with two rows.
    emu().reset();
    emu().sql("CREATE SCHEMA \"bucket/sales\"");
    emu().sql(
        "CREATE TABLE \"bucket/sales\".orders (id BIGINT NOT NULL, note "
        "VARCHAR)");
    emu().sql("INSERT INTO \"bucket/sales\".orders VALUES (1, 'a'), (2, 'b')");
    // The default bucket is set here, although every call below still names the catalog and schema
    // itself.
    ASSERT_EQ(api_.init_database(db_, {{"zerv.db.endpoint", emu().endpoint()},
                                       {"zerv.db.access_key", "test-access-key"},
                                       {"zerv.db.secret_key", "test-secret-key"},
                                       {"zerv.db.default_bucket", "bucket"}})
                  .status,
              ADBC_STATUS_OK);
    ASSERT_EQ(api_.init_connection(conn_, db_).status, ADBC_STATUS_OK);
  }
  void TearDown() override {
    // The connection is released before the database it was opened on.
    api_.run(api_->ConnectionRelease, &conn_);
    api_.run(api_->DatabaseRelease, &db_);
  }

  // The rows of a one-batch result stream.
  static std::vector<std::string> rows(ArrowArrayStream& stream) {
    // Rows of every batch are appended in batch order, so a multi-batch result would still come
    // back as one flat list.
    auto contents = read_stream(capi::OwnedStream(&stream));
    std::vector<std::string> out;
    for (const auto& batch : contents.batches) {
      for (auto& row : render_rows(batch)) out.push_back(std::move(row));
    }
    return out;
  }

  CApi api_;
  AdbcDatabase db_{};
  AdbcConnection conn_{};
};

TEST_F(CatalogCApiTest, CatalogCalls) {
  ArrowArrayStream stream{};
  // Arguments in order: depth, catalog, db_schema (none), table pattern "ord%", table types
  // (none), column pattern "i_"; "i_" matches two-letter names starting with i, so "id" is listed
  // and "note" is not.
  ASSERT_EQ(api_.run(api_->ConnectionGetObjects, &conn_, ADBC_OBJECT_DEPTH_COLUMNS,
                     "verodo", nullptr, "ord%", nullptr, "i_", &stream)
                .status,
            ADBC_STATUS_OK);
  EXPECT_THAT(
      rows(stream),
      ElementsAre("verodo | [{db_schema_name: bucket/sales, db_schema_tables: ["
                  "{table_name: orders, table_type: table, table_columns: ["
                  "{column_name: id, xdbc_data_type: -5, xdbc_nullable: 0}]}]}]"));

  ArrowSchema schema{};
  ASSERT_EQ(api_.run(api_->ConnectionGetTableSchema, &conn_, "verodo", "bucket/sales",
                     "orders", &schema)
                .status,
            ADBC_STATUS_OK);
  // The table was created with two columns; "l" is the Arrow format string for int64, matching
  // BIGINT.
  ASSERT_EQ(schema.n_children, 2);
  EXPECT_STREQ(schema.children[0]->name, "id");
  EXPECT_STREQ(schema.children[0]->format, "l");
  // The caller owns the filled schema and must release it.
  schema.release(&schema);

  // The same ArrowArrayStream is reused for each call once rows() has read the previous result.
  ASSERT_EQ(api_.run(api_->ConnectionGetTableTypes, &conn_, &stream).status,
            ADBC_STATUS_OK);
  EXPECT_THAT(rows(stream), ElementsAre("table"));

  // Codes 0 and 100 still yield a valid stream, but it has no rows.
  const uint32_t codes[] = {0, 100};
  ASSERT_EQ(api_.run(api_->ConnectionGetInfo, &conn_, codes, size_t{2}, &stream).status,
            ADBC_STATUS_OK);
  EXPECT_THAT(rows(stream), ::testing::IsEmpty());
}

TEST_F(CatalogCApiTest, GetObjectsTableTypeFilter) {
  const char* views[] = {"view", nullptr};
  const char* views_and_tables[] = {"view", "table", nullptr};
  const char* nothing[] = {nullptr};
  const std::string schema =
      "verodo | [{db_schema_name: bucket/sales, db_schema_tables: ";
  // A null array means no type filter, whereas an array holding only its terminator is an empty
  // filter; the two give different results: orders listed versus an empty table list.
  const std::pair<const char**, std::string> cases[] = {
      {nullptr, schema + "[{table_name: orders, table_type: table}]}]"},
      {views_and_tables, schema + "[{table_name: orders, table_type: table}]}]"},
      {views, schema + "[]}]"},
      {nothing, schema + "[]}]"},
  };
  for (const auto& [types, expected] : cases) {
    ArrowArrayStream stream{};
    // Catalog and schema are named exactly and depth stops at tables, so only the type filter
    // varies between cases.
    ASSERT_EQ(api_.run(api_->ConnectionGetObjects, &conn_, ADBC_OBJECT_DEPTH_TABLES,
                       "verodo", "bucket/sales", nullptr, types, nullptr, &stream)
                  .status,
              ADBC_STATUS_OK);
    EXPECT_THAT(rows(stream), ElementsAre(expected));
  }
}

TEST_F(CatalogCApiTest, StatisticsCalls) {
  ArrowArrayStream stream{};
  // char{1} is passed as the approximate flag; the expected row reports key 6 with the value 2,
  // which matches the two rows inserted in SetUp.
  ASSERT_EQ(api_.run(api_->ConnectionGetStatistics, &conn_, "verodo", "bucket/sales",
                     "orders", char{1}, &stream)
                .status,
            ADBC_STATUS_OK);
  auto statistics = rows(stream);
  ASSERT_EQ(statistics.size(), 1u);
  EXPECT_THAT(statistics[0],
              ::testing::HasSubstr("statistic_key: 6, statistic_value: "
                                   "int64=2, statistic_is_approximate: true"));

  ASSERT_EQ(api_.run(api_->ConnectionGetStatisticNames, &conn_, &stream).status,
            ADBC_STATUS_OK);
  // Statistic names need no table, and the driver reports a fixed set of seven.
  EXPECT_EQ(rows(stream).size(), 7u);
}

TEST_F(CatalogCApiTest, RefusalsReachTheHostWithTheirStatus) {
  ArrowArrayStream stream{};
  // A NULL catalog is refused at every depth, the catalogs alone included: a host
  // must name the catalog.
  Outcome o;
  // Both depths give the same refusal, so even the shallowest GetObjects call checks the catalog.
  for (int depth : {ADBC_OBJECT_DEPTH_ALL, ADBC_OBJECT_DEPTH_CATALOGS}) {
    o = api_.run(api_->ConnectionGetObjects, &conn_, depth, nullptr, nullptr, nullptr,
                 nullptr, nullptr, &stream);
    EXPECT_EQ(o.status, ADBC_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(o.message, "Unknown catalog 'None', only supported catalog is 'verodo'");
  }
  ArrowSchema unnamed{};
  o = api_.run(api_->ConnectionGetTableSchema, &conn_, nullptr, "bucket/sales", "orders",
               &unnamed);
  EXPECT_EQ(o.status, ADBC_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(o.message, "Unknown catalog 'None', only supported catalog is 'verodo'");

  // GetStatistics quotes an unknown catalog bare ('other'), while GetTableSchema below wraps it as
  // Some("other"); the exact text of each is pinned.
  o = api_.run(api_->ConnectionGetStatistics, &conn_, "other", "bucket/sales", "orders",
               char{0}, &stream);
  EXPECT_EQ(o.status, ADBC_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(o.message, "Unknown catalog 'other', only supported catalog is 'verodo'");

  ArrowSchema other{};
  o = api_.run(api_->ConnectionGetTableSchema, &conn_, "other", "bucket/sales", "orders",
               &other);
  EXPECT_EQ(o.status, ADBC_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(o.message,
            "Unknown catalog 'Some(\"other\")', only supported catalog is 'verodo'");

  // A wildcard schema filter is refused as NOT_IMPLEMENTED rather than INVALID_ARGUMENT, and that
  // distinct status must reach the host unchanged.
  o = api_.run(api_->ConnectionGetObjects, &conn_, ADBC_OBJECT_DEPTH_DB_SCHEMAS, "verodo",
               "buck%", nullptr, nullptr, nullptr, &stream);
  EXPECT_EQ(o.status, ADBC_STATUS_NOT_IMPLEMENTED);

  o = api_.run(api_->ConnectionGetStatistics, &conn_, "verodo", nullptr, nullptr, char{0},
               &stream);
  EXPECT_EQ(o.status, ADBC_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(o.message, "db_schema is required for AdbcConnectionGetStatistics");

  ArrowSchema schema{};
  // With a valid catalog, a missing schema is refused with a message of its own.
  o = api_.run(api_->ConnectionGetTableSchema, &conn_, "verodo", nullptr, "orders",
               &schema);
  EXPECT_EQ(o.status, ADBC_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(o.message, "Schema is not specified");
}

}  // namespace
}  // namespace adbc
