// The connection's catalog and statistics calls against the server emulator:
// GetObjects at every depth with its filters, GetTableSchema, GetStatistics,
// the calls that need no server, their errors and their transactions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "src/adbc/connection.h"
#include "src/adbc/metadata.h"
#include "src/adbc/statistics.h"
#include "tests/adbc/test_support.h"
#include "tests/catalog/render.h"
#include "tests/logging/capture.h"
#include "tests/support/emulator_suite.h"

namespace adbc {
namespace {

using adbc::error::Status;
using capi::GetObjectsRequest;
using capi::ObjectDepth;
using catalog_test::read_stream;
using catalog_test::render_rows;
using connection::ZervConnection;
using shared_transaction_context::SharedTransactionManager;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace adbc::testing;

// Kind of each logged request in log order, used to check the transaction sequence (start,
// listings, commit or rollback) that a call produced.
std::vector<std::string> kinds(const nlohmann::json& log) {
  std::vector<std::string> out;
  for (const auto& entry : log) out.push_back(entry["kind"]);
  return out;
}

// "kind path" of every listing request, in order.
std::vector<std::string> listings(const nlohmann::json& log) {
  // Transaction and statistics requests are dropped, so the listing checks stay the same whichever
  // transaction mode the connection uses.
  std::vector<std::string> out;
  for (const auto& entry : log) {
    const std::string kind = entry["kind"];
    if (kind.starts_with("list-")) out.push_back(kind + " " + std::string(entry["path"]));
  }
  return out;
}

class CatalogEmulatorTest : public test_support::EmulatorSuite {
 protected:
  void SetUp() override {
    // a_b and axb differ only in the character that '_' matches in LIKE, and "100%" holds the '%'
    // wildcard in its own name, so the filter cases can tell wildcards from escaped literals.
    emu().reset();
    emu().sql("CREATE SCHEMA \"bucket/sales\"");
    emu().sql("CREATE SCHEMA \"bucket/hr\"");
    emu().sql(
        "CREATE TABLE \"bucket/sales\".orders (id BIGINT NOT NULL, amount DOUBLE, "
        "note VARCHAR, placed TIMESTAMP)");
    emu().sql("CREATE TABLE \"bucket/sales\".a_b (x INTEGER)");
    emu().sql("CREATE TABLE \"bucket/sales\".axb (y INTEGER)");
    emu().sql("CREATE TABLE \"bucket/sales\".\"100%\" (z BOOLEAN)");
    emu().sql(
        "INSERT INTO \"bucket/sales\".orders VALUES (1, 2.5, 'a', NULL), "
        "(2, NULL, 'b', NULL), (3, 1, NULL, NULL)");
    // The request log is cleared after seeding, so the SQL above never shows up in a test's
    // listings.
    emu().control_json("DELETE", "/requests", "");
  }

  // Each connection its own, so that its threads end with it.
  static adbc::background_ends::SharedBackgroundEnds ends() {
    return std::make_shared<adbc::background_ends::BackgroundEnds>(std::chrono::seconds(5));
  }

  // An auto-commit connection on the emulator.
  static std::unique_ptr<ZervConnection> connect(
      std::optional<std::string> default_bucket = std::nullopt, bool manual = false) {
    // manual picks the manual transaction manager; otherwise every catalog call runs in its own
    // automatic transaction. Without default_bucket, a DbSchemas request that names no schema is
    // refused.
    auto provider = provider_on(emu().endpoint());
    ZervConnection::Parts parts{
        .client_provider = provider,
        .tx = manual ? SharedTransactionManager::manual(provider, ends())
                     : SharedTransactionManager::automatic(provider, ends()),
        .server_capabilities = {},
        .was_initialized_with_external_txid = false,
        .duckdb_conversion = false,
        .default_bucket = std::move(default_bucket),
    };
    return std::make_unique<ZervConnection>(std::move(parts));
  }

  static GetObjectsRequest request(
      ObjectDepth depth, std::optional<std::string> db_schema = std::nullopt,
      std::optional<std::string> table_name = std::nullopt,
      std::optional<std::string> column_name = std::nullopt) {
    // The catalog is always "verodo", the only one the driver accepts; filters left as nullopt
    // mean no filter.
    GetObjectsRequest r;
    r.depth = depth;
    r.catalog = "verodo";
    r.db_schema = std::move(db_schema);
    r.table_name = std::move(table_name);
    r.column_name = std::move(column_name);
    return r;
  }

  // The single row of a GetObjects result, rendered.
  static std::string objects(ZervConnection& conn, GetObjectsRequest r) {
    // On failure a placeholder string is returned rather than aborting, so the caller's EXPECT_EQ
    // still runs and shows which case went wrong.
    auto stream = metadata::get_objects(conn, std::move(r));
    EXPECT_TRUE(stream.ok()) << stream.error().message;
    if (!stream.ok()) return "<error>";
    auto contents = read_stream(std::move(stream).value());
    // Every GetObjects result must carry the catalog schema and arrive as exactly one batch with
    // one row for the single catalog.
    EXPECT_TRUE(contents.schema->equals(*object_builders::Catalog::arrow_schema()));
    EXPECT_EQ(contents.batches.size(), 1u);
    if (contents.batches.size() != 1) return "<batches>";
    auto rows = render_rows(contents.batches[0]);
    EXPECT_EQ(rows.size(), 1u);
    return rows.empty() ? "<empty>" : rows[0];
  }

  static bool autocommit_locked(ZervConnection& conn) {
    // Returns true when the connection refuses to switch autocommit on; tests compare it after
    // server calls (true) with calls refused before any request (false).
    return !conn.set_option(
                    capi::ConnectionOptionKey::classify("adbc.connection.autocommit"),
                    str("true"))
                .ok();
  }
};

// Tables are listed in byte order: "100%" first because digits sort before letters, and a_b before
// axb because '_' sorts before 'x'.
constexpr const char* kTables =
    "[{db_schema_name: bucket/sales, db_schema_tables: ["
    "{table_name: 100%, table_type: table}, {table_name: a_b, table_type: table}, "
    "{table_name: axb, table_type: table}, {table_name: orders, table_type: table}]}]";

TEST_F(CatalogEmulatorTest, GetObjectsAtEveryDepth) {
  auto conn = connect();
  // Catalogs: no listing at all, whatever the filters hold.
  GetObjectsRequest catalogs = request(ObjectDepth::Catalogs, "sal%", "x\\");
  EXPECT_EQ(objects(*conn, catalogs), "verodo | null");
  EXPECT_THAT(listings(emu().requests()), ::testing::IsEmpty());

  EXPECT_EQ(objects(*conn, request(ObjectDepth::DbSchemas, "bucket/sales")),
            "verodo | [{db_schema_name: bucket/sales}]");
  EXPECT_EQ(objects(*conn, request(ObjectDepth::Tables, "bucket/sales")),
            std::string("verodo | ") + kTables);
  EXPECT_EQ(objects(*conn, request(ObjectDepth::All, "bucket/sales", "orders")),
            "verodo | [{db_schema_name: bucket/sales, db_schema_tables: ["
            "{table_name: orders, table_type: table, table_columns: ["
            "{column_name: id, xdbc_data_type: -5, xdbc_nullable: 0}, "
            "{column_name: amount, xdbc_data_type: 8, xdbc_nullable: 1}, "
            "{column_name: note, xdbc_data_type: 12, xdbc_nullable: 1}, "
            "{column_name: placed, xdbc_data_type: 93, xdbc_decimal_digits: 6, "
            "xdbc_nullable: 1}]}]}]");
  // Each depth adds one listing level: DbSchemas makes one request, Tables two and All three,
  // listing columns only for the table that matched.
  EXPECT_THAT(
      listings(emu().requests()),
      ElementsAre("list-schemas /bucket/sales", "list-schemas /bucket/sales",
                  "list-tables /bucket/sales", "list-schemas /bucket/sales",
                  "list-tables /bucket/sales", "list-columns /bucket/sales/orders"));
  // The listings above leave the connection used, so autocommit can no longer be switched on.
  EXPECT_TRUE(autocommit_locked(*conn));
}

TEST_F(CatalogEmulatorTest, GetObjectsFilters) {
  auto conn = connect();
  struct Case {
    GetObjectsRequest request;
    std::string expected;
  };
  const std::string sales = "verodo | [{db_schema_name: bucket/sales, db_schema_tables: ";
  // Table-name LIKE is case-sensitive: "ORDERS" matches nothing. "%r%" keeps only orders among the
  // four tables, and the column pattern "%o%" keeps amount and note but not id or placed.
  const Case cases[] = {
      // LIKE on table names: wildcards, escapes, case.
      {request(ObjectDepth::Tables, "bucket/sales", "a_b"),
       sales + "[{table_name: a_b, table_type: table}, {table_name: axb, table_type: "
               "table}]}]"},
      {request(ObjectDepth::Tables, "bucket/sales", "a\\_b"),
       sales + "[{table_name: a_b, table_type: table}]}]"},
      {request(ObjectDepth::Tables, "bucket/sales", "100\\%"),
       sales + "[{table_name: 100%, table_type: table}]}]"},
      {request(ObjectDepth::Tables, "bucket/sales", "%r%"),
       sales + "[{table_name: orders, table_type: table}]}]"},
      {request(ObjectDepth::Tables, "bucket/sales", "ORDERS"), sales + "[]}]"},
      // LIKE on column names, in the schema's field order.
      {request(ObjectDepth::All, "bucket/sales", "orders", "%o%"),
       sales + "[{table_name: orders, table_type: table, table_columns: ["
               "{column_name: amount, xdbc_data_type: 8, xdbc_nullable: 1}, "
               "{column_name: note, xdbc_data_type: 12, xdbc_nullable: 1}]}]}]"},
      {request(ObjectDepth::All, "bucket/sales", "a%", "nothing"),
       sales + "[{table_name: a_b, table_type: table, table_columns: []}, "
               "{table_name: axb, table_type: table, table_columns: []}]}]"},
      // A missing schema or bucket is an empty schema list.
      {request(ObjectDepth::Tables, "bucket/nope"), "verodo | []"},
      {request(ObjectDepth::Tables, "nobucket"), "verodo | []"},
  };
  for (const auto& c : cases) {
    // Only the varying filters go into the trace; the depth and schema are in the expected string.
    SCOPED_TRACE(util::debug_string(c.request.table_name) + " " +
                 util::debug_string(c.request.column_name));
    EXPECT_EQ(objects(*conn, c.request), c.expected);
  }
}

TEST_F(CatalogEmulatorTest, TableTypeFilterKeepsOnlyTablesItLists) {
  auto conn = connect();
  struct Case {
    ObjectDepth depth;
    std::optional<std::vector<std::string>> table_types;
    std::string expected;
  };
  const std::string all = std::string("verodo | ") + kTables;
  const std::string none =
      "verodo | [{db_schema_name: bucket/sales, db_schema_tables: []}]";
  using Types = std::vector<std::string>;
  // Type names are matched exactly and case-sensitively ("TABLE" keeps nothing), and an empty list
  // keeps nothing, unlike nullopt, which keeps every table.
  const Case cases[] = {
      {ObjectDepth::Tables, std::nullopt, all},
      {ObjectDepth::Tables, Types{"table"}, all},
      {ObjectDepth::Tables, Types{"view", "table"}, all},
      {ObjectDepth::Tables, Types{"view"}, none},
      {ObjectDepth::Tables, Types{"TABLE"}, none},
      {ObjectDepth::Tables, Types{}, none},
      {ObjectDepth::All, Types{"view", "system table"}, none},
      // Schemas are listed as the depth asks, whatever the filter.
      {ObjectDepth::DbSchemas, Types{"view"},
       "verodo | [{db_schema_name: bucket/sales}]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(util::debug_string(c.table_types));
    // The log is cleared per case so the listing count below covers only this call.
    emu().control_json("DELETE", "/requests", "");
    GetObjectsRequest r = request(c.depth, "bucket/sales");
    r.table_types = c.table_types;
    EXPECT_EQ(objects(*conn, r), c.expected);
    // Tables of a type nobody asked for are not even listed.
    const bool lists_tables = c.expected != none && c.depth != ObjectDepth::DbSchemas;
    EXPECT_EQ(listings(emu().requests()).size(), lists_tables ? 2u : 1u);
  }
}

TEST_F(CatalogEmulatorTest, SchemaFilterIsLookedUpUnescaped) {
  emu().sql("CREATE SCHEMA \"bucket/my_s\"");
  auto conn = connect();
  // The escaped underscore is unescaped and used as an exact path, /bucket/my_s, not as a wildcard
  // that could also match other names.
  EXPECT_EQ(objects(*conn, request(ObjectDepth::DbSchemas, "bucket/my\\_s")),
            "verodo | [{db_schema_name: bucket/my_s}]");
  EXPECT_THAT(listings(emu().requests()), ElementsAre("list-schemas /bucket/my_s"));
}

TEST_F(CatalogEmulatorTest, DefaultBucketListsItsSchemasAcrossPages) {
  // With one entry per page the two schemas need at least two list-schemas requests, so paging
  // must be followed to see both.
  emu().configure({{"pageSize", 1}});
  auto conn = connect("bucket");
  EXPECT_EQ(objects(*conn, request(ObjectDepth::DbSchemas)),
            "verodo | [{db_schema_name: bucket/hr}, {db_schema_name: bucket/sales}]");
  const auto log = emu().requests("list-schemas");
  ASSERT_GE(log.size(), 2u);
  // Without a schema filter, the default bucket's whole prefix is listed, starting from its path
  // with a trailing slash.
  EXPECT_EQ(log[0]["path"], "/bucket/");
}

TEST_F(CatalogEmulatorTest, GetObjectsRefusals) {
  auto conn = connect();
  struct Case {
    GetObjectsRequest request;
    Status status;
    std::string message;
  };
  GetObjectsRequest no_catalog = request(ObjectDepth::All);
  // Catalog checks are exact: a missing catalog, a different case and a LIKE pattern are each
  // refused, with None or Some("...") showing what was passed.
  no_catalog.catalog.reset();
  GetObjectsRequest upper = request(ObjectDepth::Catalogs);
  upper.catalog = "VERODO";
  GetObjectsRequest pattern = request(ObjectDepth::Catalogs);
  pattern.catalog = "ver%";
  // Schema filters allow only exact names with escapes for '_' and '%': a wildcard is
  // NotImplemented and any other escape is invalid. A trailing backslash in a table or column
  // pattern is rejected too.
  const Case cases[] = {
      {no_catalog, Status::InvalidArgument,
       "Unknown catalog 'None', only supported catalog is 'verodo'"},
      {upper, Status::InvalidArgument,
       "Unknown catalog 'Some(\"VERODO\")', only supported catalog is 'verodo'"},
      {pattern, Status::InvalidArgument,
       "Unknown catalog 'Some(\"ver%\")', only supported catalog is 'verodo'"},
      {request(ObjectDepth::DbSchemas, "sal%"), Status::NotImplemented,
       "Property 'db_schema' supports only exact-match filtering but got other filter: "
       "sal%"},
      {request(ObjectDepth::DbSchemas, "a\\x"), Status::InvalidArgument,
       "Filter for property 'db_schema' contains unsupported escaping: 'a\\x'"},
      {request(ObjectDepth::DbSchemas), Status::InvalidArgument,
       "Catalog or schema must be specified or default bucket must be configured"},
      {request(ObjectDepth::Tables, "bucket/sales", "o\\"), Status::InvalidArgument,
       "Invalid 'like' pattern: Some(\"o\\\\\")\n    missing or illegal character "
       "following the escape character"},
      {request(ObjectDepth::All, "bucket/sales", "orders", "%\\"),
       Status::InvalidArgument,
       "Invalid 'like' pattern: Some(\"%\\\\\")\n    missing or illegal character "
       "following the escape character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    expect_error(metadata::get_objects(*conn, c.request), c.status, c.message);
  }
  // Marked used although every call failed.
  EXPECT_TRUE(autocommit_locked(*conn));
  // A trailing escape is harmless when no table name reaches it.
  EXPECT_EQ(objects(*conn, request(ObjectDepth::Tables, "bucket/hr", "o\\")),
            "verodo | [{db_schema_name: bucket/hr, db_schema_tables: []}]");
}

TEST_F(CatalogEmulatorTest, SchemaLookupFailuresAreNotAnEmptyCatalog) {
  auto conn = connect();
  struct Case {
    nlohmann::json fault;
    Status status;
  };
  // A 500 and a slowdown both map to Internal, and a reset on every attempt maps to Io; in no case
  // may the failure pass as an empty schema list.
  const Case cases[] = {
      {{{"kind", "list-schemas"}, {"action", "error"}, {"status", 500}},
       Status::Internal},
      {{{"kind", "list-schemas"}, {"action", "slowdown"}}, Status::Internal},
      // Every connection reset, so that no resend on a fresh connection gets through.
      {{{"kind", "list-schemas"}, {"action", "reset"}, {"times", nullptr}}, Status::Io},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault.dump());
    emu().add_fault(c.fault);
    auto result =
        metadata::get_objects(*conn, request(ObjectDepth::DbSchemas, "bucket/sales"));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().status, c.status);
    // The message starts by naming the failed request, so a host can tell which server call broke.
    EXPECT_THAT(result.error().message, StartsWith("Request ListEntriesRequest"));
    // Faults are cleared per case so the next case meets only its own fault.
    emu().control_json("DELETE", "/faults", "");
  }
}

TEST_F(CatalogEmulatorTest, ListingFailureRollsTheTransactionBack) {
  auto conn = connect();
  emu().add_fault({{"kind", "list-tables"}, {"action", "error"}, {"status", 500}});
  auto result =
      metadata::get_objects(*conn, request(ObjectDepth::Tables, "bucket/sales"));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().status, Status::Internal);
  EXPECT_THAT(result.error().message, StartsWith("Request ListEntriesRequest"));
  // In auto-commit mode a failed listing sends a rollback and no commit; the next call below opens
  // a fresh transaction and commits it.
  EXPECT_THAT(kinds(emu().requests()), ElementsAre("start-transaction", "list-schemas",
                                                   "list-tables", "rollback"));

  emu().control_json("DELETE", "/requests", "");
  EXPECT_EQ(objects(*conn, request(ObjectDepth::DbSchemas, "bucket/hr")),
            "verodo | [{db_schema_name: bucket/hr}]");
  EXPECT_THAT(kinds(emu().requests()),
              ElementsAre("start-transaction", "list-schemas", "commit"));
}

TEST_F(CatalogEmulatorTest, ManualModeUsesTheConnectionsTransaction) {
  auto conn = connect(std::nullopt, /*manual=*/true);
  // In manual mode all three calls share one server transaction: a single start-transaction, no
  // rollback even after get_table_schema fails, and nothing committed until commit() is called
  // explicitly.
  objects(*conn, request(ObjectDepth::Tables, "bucket/sales"));
  ASSERT_TRUE(
      statistics::get_statistics(*conn, "verodo", "bucket/sales", "orders", true).ok());
  EXPECT_FALSE(metadata::get_table_schema(*conn, "verodo", "bucket/hr", "nope").ok());
  ASSERT_TRUE(conn->commit().ok());
  const auto log = emu().requests();
  EXPECT_THAT(kinds(log), ElementsAre("start-transaction", "list-schemas", "list-tables",
                                      "table-stats", "list-columns", "commit"));
  // Every request that carries a txid must carry the same one.
  std::set<std::string> txids;
  for (const auto& entry : log) {
    if (entry.contains("txid")) txids.insert(std::string(entry["txid"]));
  }
  EXPECT_EQ(txids.size(), 1u);
}

TEST_F(CatalogEmulatorTest, TransactionStartFailureIsInternal) {
  auto conn = connect();
  emu().add_fault({{"kind", "start-transaction"}, {"action", "error"}, {"status", 500}});
  auto result =
      metadata::get_objects(*conn, request(ObjectDepth::Tables, "bucket/sales"));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().status, Status::Internal);
  // If the transaction can't start, no listing is attempted and no rollback is sent.
  EXPECT_THAT(kinds(emu().requests()), ElementsAre("start-transaction"));
}

TEST_F(CatalogEmulatorTest, GetTableSchema) {
  auto conn = connect();
  auto schema = metadata::get_table_schema(*conn, "verodo", "bucket/sales", "orders");
  ASSERT_TRUE(schema.ok()) << schema.error().message;
  // The exported C schema is imported back so fields can be compared: four columns, and id keeps
  // its NOT NULL.
  auto imported = columnar::import_schema(schema->get());
  ASSERT_TRUE(imported.ok());
  ASSERT_EQ((*imported)->num_fields(), 4);
  EXPECT_EQ((*imported)->field(0)->to_string(), "id: int64 not null");
  EXPECT_EQ((*imported)->field(2)->name(), "note");
  EXPECT_TRUE(autocommit_locked(*conn));

  // The checks run inside the transaction, which is then rolled back.
  emu().control_json("DELETE", "/requests", "");
  expect_error(metadata::get_table_schema(*conn, "verodo", std::nullopt, "orders"),
               Status::InvalidArgument, "Schema is not specified");
  expect_error(metadata::get_table_schema(*conn, "other", "bucket/sales", "orders"),
               Status::InvalidArgument,
               "Unknown catalog 'Some(\"other\")', only supported catalog is 'verodo'");
  // Unlike GetStatistics, whose refusals send nothing, each refused call here opens a transaction
  // and rolls it back.
  EXPECT_THAT(kinds(emu().requests()), ElementsAre("start-transaction", "rollback",
                                                   "start-transaction", "rollback"));
  auto missing = metadata::get_table_schema(*conn, "verodo", "bucket/sales", "nope");
  ASSERT_FALSE(missing.ok());
  // A missing table is reported as Internal, not as an empty schema.
  EXPECT_EQ(missing.error().status, Status::Internal);
}

TEST_F(CatalogEmulatorTest, GetStatisticsAgainstTableStatistics) {
  auto conn = connect();
  auto stream =
      statistics::get_statistics(*conn, "verodo", "bucket/sales", "orders", false);
  ASSERT_TRUE(stream.ok()) << stream.error().message;
  auto contents = read_stream(std::move(stream).value());
  ASSERT_EQ(contents.batches.size(), 1u);
  EXPECT_TRUE(contents.schema->equals(*statistics::StatisticsCatalog::arrow_schema()));
  const std::string plain = render_rows(contents.batches[0]).at(0);
  // The first statistic is key 6, with a value of 3 matching the three rows inserted in SetUp; the
  // last default row has key 1027.
  EXPECT_THAT(plain, StartsWith("verodo | [{db_schema_name: bucket/sales, "
                                "db_schema_statistics: [{table_name: orders, "
                                "statistic_key: 6, statistic_value: int64=3, "
                                "statistic_is_approximate: true}, "));
  EXPECT_THAT(plain, ::testing::EndsWith("statistic_key: 1027, statistic_value: int64=0, "
                                         "statistic_is_approximate: true}]}]"));
  EXPECT_TRUE(autocommit_locked(*conn));

  // The configured values can be traced into the rows below: writeAmplification 7 under key 1025,
  // rowInsertionCount 9 under 1026, sortingScore -5 under 10000, and numPartitions 12 as the one
  // uint64 value under 11000.
  emu().configure({{"tableStats",
                    {{"bucket/sales/orders",
                      {{"sortingKeyEnabled", true},
                       {"sortingScore", -5},
                       {"partitioningKeyEnabled", true},
                       {"numPartitions", 12},
                       {"writeAmplification", 7},
                       {"rowInsertionCount", 9},
                       {"isExternalRowidAlloc", true}}}}}});
  stream = statistics::get_statistics(*conn, "verodo", "bucket/sales", "orders", true);
  ASSERT_TRUE(stream.ok()) << stream.error().message;
  contents = read_stream(std::move(stream).value());
  const std::string full = render_rows(contents.batches.at(0)).at(0);
  for (const char* row : {"statistic_key: 1025, statistic_value: int64=7",
                          "statistic_key: 1026, statistic_value: int64=9",
                          "statistic_key: 1027, statistic_value: int64=1",
                          "statistic_key: 10000, statistic_value: int64=-5",
                          "statistic_key: 10001, statistic_value: int64=1"}) {
    EXPECT_THAT(full, HasSubstr(row));
  }
  EXPECT_THAT(full, ::testing::EndsWith("{table_name: orders, statistic_key: 11000, "
                                        "statistic_value: uint64=12, "
                                        "statistic_is_approximate: true}]}]"));
  // Names, not patterns: the percent sign is part of the table's name.
  EXPECT_TRUE(
      statistics::get_statistics(*conn, "verodo", "bucket/sales", "100%", true).ok());
  // The table name is sent as the literal path segment, '%' included.
  EXPECT_EQ(emu().requests("table-stats").back()["path"], "/bucket/sales/100%");
}

TEST_F(CatalogEmulatorTest, GetStatisticsRefusals) {
  auto conn = connect();
  struct Case {
    std::optional<std::string> catalog, db_schema, table;
    Status status;
    std::string message;
  };
  // Arguments are checked in order (catalog present, db_schema, table_name) before the catalog
  // name is compared; here the unknown catalog is quoted bare, not as Some(...).
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, Status::InvalidArgument,
       "catalog is required for AdbcConnectionGetStatistics"},
      {"verodo", std::nullopt, std::nullopt, Status::InvalidArgument,
       "db_schema is required for AdbcConnectionGetStatistics"},
      {"verodo", "bucket/sales", std::nullopt, Status::InvalidArgument,
       "table_name is required for AdbcConnectionGetStatistics"},
      {"sales", "bucket/sales", "orders", Status::InvalidArgument,
       "Unknown catalog 'sales', only supported catalog is 'verodo'"},
  };
  for (const auto& c : cases) {
    expect_error(statistics::get_statistics(*conn, c.catalog, c.db_schema, c.table, true),
                 c.status, c.message);
  }
  // None of these refusals reaches the server or uses the connection, so autocommit can still be
  // set.
  EXPECT_TRUE(emu().requests().empty());
  EXPECT_FALSE(autocommit_locked(*conn));

  auto missing =
      statistics::get_statistics(*conn, "verodo", "bucket/sales", "nope", true);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().status, Status::Internal);
  // A table missing on the server surfaces as Internal with the server's NoSuchKey in the message,
  // after a rollback.
  EXPECT_THAT(missing.error().message, HasSubstr("NoSuchKey"));
  EXPECT_EQ(kinds(emu().requests()).back(), "rollback");
}

TEST_F(CatalogEmulatorTest, CallsWithoutServerRequests) {
  auto conn = connect();
  logging::testing::Capture capture;
  auto info = metadata::get_info(*conn, std::vector<uint32_t>{0, 1, 100});
  ASSERT_TRUE(info.ok());
  auto info_contents = read_stream(std::move(info).value());
  ASSERT_EQ(info_contents.batches.size(), 1u);
  // Unsupported info codes give no rows rather than an error; the schema is still the full GetInfo
  // schema.
  EXPECT_EQ(info_contents.batches[0].num_rows(), 0);
  EXPECT_TRUE(info_contents.schema->equals(*metadata::get_info_schema()));

  auto types = metadata::get_table_types(*conn);
  ASSERT_TRUE(types.ok());
  auto type_contents = read_stream(std::move(types).value());
  ASSERT_EQ(type_contents.batches.size(), 1u);
  EXPECT_THAT(render_rows(type_contents.batches[0]), ElementsAre("table"));

  auto names = statistics::get_statistic_names();
  ASSERT_TRUE(names.ok());
  auto name_contents = read_stream(std::move(names).value());
  ASSERT_EQ(name_contents.batches.size(), 1u);
  EXPECT_EQ(name_contents.batches[0].num_rows(), 7);

  // All three calls are answered locally: no request reaches the emulator and the connection stays
  // unused.
  EXPECT_TRUE(emu().requests().empty());
  EXPECT_FALSE(autocommit_locked(*conn));
  for (const char* event :
       {"adbc_driver_verodo::adbc::connection: AdbcConnection::get_info codes=Some([0, "
        "1, "
        "100])",
        "adbc_driver_verodo::adbc::connection: AdbcConnection::get_table_types",
        "adbc_driver_verodo::adbc::connection: AdbcConnection::get_statistic_names"}) {
    // Each call is logged at INFO with its arguments; get_info shows the requested codes.
    EXPECT_THAT(line_with(capture.plain, event), HasSubstr(" INFO ")) << event;
  }
}

TEST_F(CatalogEmulatorTest, GetObjectsLogEvents) {
  auto conn = connect();
  logging::testing::Capture capture;
  GetObjectsRequest r = request(ObjectDepth::DbSchemas, "bucket/hr");
  r.table_types = std::vector<std::string>{"table"};
  objects(*conn, r);
  // The get_objects event carries every field of the request, with unset filters shown as None.
  EXPECT_THAT(line_with(capture.plain, "AdbcConnection::get_objects"),
              HasSubstr("}: adbc_driver_verodo::adbc::connection: "
                        "AdbcConnection::get_objects depth=DbSchemas "
                        "catalog=Some(\"verodo\") db_schema=Some(\"bucket/hr\") "
                        "table_name=None table_type=Some([\"table\"]) column_name=None"));
  EXPECT_THAT(line_with(capture.plain, "get_db_schemas txid="), HasSubstr(" INFO "));
  EXPECT_THAT(line_with(capture.plain, "schemas catalog_db_schemas="),
              HasSubstr("Some([Schema { db_schema_name: Some(\"bucket/hr\"), "
                        "db_schema_tables: None }])"));
  // This log line must be written at ERROR level.
  EXPECT_THAT(line_with(capture.plain, "catalog=Catalog {"), HasSubstr(" ERROR "));
}

}  // namespace
}  // namespace adbc
