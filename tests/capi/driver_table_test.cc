// The function table: every slot is filled and reaches the right object, the
// entry point's version cases, and the layer's own checks.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/capi/table_fixture.h"

namespace capi::testing {
namespace {

TEST_F(TableTest, EverySlotButThreeIsFilled) {
  const auto* slots = reinterpret_cast<void* const*>(&driver);
  // Reads the table as an array of pointer-sized slots; pinning the count at 58 makes a change in
  // the AdbcDriver layout fail here before the slot indices below go wrong.
  const size_t count = sizeof(AdbcDriver) / sizeof(void*);
  ASSERT_EQ(count, 58u);
  for (size_t i = 0; i < count; ++i) {
    // Slot 31 is ErrorFromArrayStream, which the library test also finds null; every other slot
    // must be filled.
    const bool must_be_null =
        i == 0 || i == 1 || i == 31;  // private data, ErrorFromArrayStream
    EXPECT_EQ(slots[i] == nullptr, must_be_null) << "slot " << i;
  }
}

// One call through the table and the call it must produce on the fake objects.
struct Wiring {
  std::string slot;
  // Makes one call through the table; the fixture argument is ignored by every entry, which reach
  // the handles through captures instead.
  std::function<AdbcStatusCode(TableTest&)> call;
  // The single entry the fake objects must append to the call log for this call.
  std::string expected;
};

// Exposes the fixture's driver, handles and error so that the lambdas in the table can reach them
// through a pointer to the fixture.
class WiringTest : public TableTest {
 public:
  AdbcStatusCode run(const Wiring& w) { return w.call(*this); }
  AdbcError* err() { return error.get(); }
  AdbcDriver& d() { return driver; }
  AdbcDatabase* db() { return &database; }
  AdbcConnection* conn() { return &connection; }
  AdbcStatement* stmt() { return &statement; }
};

TEST_F(WiringTest, EveryEntryReachesItsObject) {
  new_statement();
  // Captured by the accessor lambdas below, so each call reads the handle addresses of this
  // fixture.
  auto* self = this;
  char text[64];
  uint8_t bytes[16];
  size_t length = 0;
  int64_t integer = 0;
  double real = 0;
  int64_t rows = 0;
  ArrowArrayStream stream{};
  ArrowSchema schema{};
  AdbcPartitions partitions{};
  // Two info codes, so the fake logs a count of 2 for ConnectionGetInfo.
  const uint32_t codes[] = {0, 1};
  // A null-terminated list holding two table types; the GetObjects entry logs that count, 2.
  const char* types[] = {"table", "view", nullptr};
  const uint8_t partition[] = {1, 2, 3};
  // Outputs filled by one call are released before the next entry reuses the same stream, schema
  // and partitions, so none stays live across entries.
  auto release_outputs = [&] {
    if (stream.release) stream.release(&stream);
    if (schema.release) schema.release(&schema);
    if (partitions.release) partitions.release(&partitions);
  };
  auto db = [self] { return self->db(); };
  auto conn = [self] { return self->conn(); };
  auto stmt = [self] { return self->stmt(); };
  auto e = [self] { return self->err(); };
  // Lambdas call through this reference to the fixture's table rather than through the fixture
  // argument.
  AdbcDriver& t = d();

  const std::vector<Wiring> wirings = {
      {"DatabaseSetOption",
       [&](auto&) { return t.DatabaseSetOption(db(), "uri", "x", e()); },
       "Database::set_option:Uri=String(\"x\")"},
      {"DatabaseSetOptionBytes",
       [&](auto&) { return t.DatabaseSetOptionBytes(db(), "k", partition, 2, e()); },
       "Database::set_option:Other(\"k\")=Bytes([1, 2])"},
      {"DatabaseSetOptionInt",
       [&](auto&) { return t.DatabaseSetOptionInt(db(), "k", -1, e()); },
       "Database::set_option:Other(\"k\")=Int(-1)"},
      {"DatabaseSetOptionDouble",
       [&](auto&) { return t.DatabaseSetOptionDouble(db(), "k", 2.0, e()); },
       "Database::set_option:Other(\"k\")=Double(2.0)"},
      {"DatabaseGetOption",
       [&](auto&) {
         // The length is in and out: it is reset to the buffer size before each call because an
         // earlier call may have written another length back.
         length = sizeof(text);
         return t.DatabaseGetOption(db(), "k", text, &length, e());
       },
       "Database::get_option_string"},
      {"DatabaseGetOptionBytes",
       [&](auto&) {
         length = sizeof(bytes);
         return t.DatabaseGetOptionBytes(db(), "k", bytes, &length, e());
       },
       "Database::get_option_bytes"},
      {"DatabaseGetOptionInt",
       [&](auto&) { return t.DatabaseGetOptionInt(db(), "k", &integer, e()); },
       "Database::get_option_int"},
      {"DatabaseGetOptionDouble",
       [&](auto&) { return t.DatabaseGetOptionDouble(db(), "k", &real, e()); },
       "Database::get_option_double"},
      {"ConnectionSetOption",
       [&](auto&) {
         // Known keys map to named options (uri to Uri, this key to AutoCommit), while unknown
         // keys such as "k" arrive as Other with the key kept.
         return t.ConnectionSetOption(conn(), "adbc.connection.autocommit", "true", e());
       },
       "Connection::set_option:AutoCommit=String(\"true\")"},
      {"ConnectionSetOptionBytes",
       [&](auto&) { return t.ConnectionSetOptionBytes(conn(), "k", partition, 1, e()); },
       "Connection::set_option:Other(\"k\")=Bytes([1])"},
      {"ConnectionSetOptionInt",
       [&](auto&) { return t.ConnectionSetOptionInt(conn(), "k", 5, e()); },
       "Connection::set_option:Other(\"k\")=Int(5)"},
      {"ConnectionSetOptionDouble",
       [&](auto&) { return t.ConnectionSetOptionDouble(conn(), "k", 0.5, e()); },
       "Connection::set_option:Other(\"k\")=Double(0.5)"},
      {"ConnectionGetOption",
       [&](auto&) {
         length = sizeof(text);
         return t.ConnectionGetOption(conn(), "k", text, &length, e());
       },
       "Connection::get_option_string"},
      {"ConnectionGetOptionBytes",
       [&](auto&) {
         length = sizeof(bytes);
         return t.ConnectionGetOptionBytes(conn(), "k", bytes, &length, e());
       },
       "Connection::get_option_bytes"},
      {"ConnectionGetOptionInt",
       [&](auto&) { return t.ConnectionGetOptionInt(conn(), "k", &integer, e()); },
       "Connection::get_option_int"},
      {"ConnectionGetOptionDouble",
       [&](auto&) { return t.ConnectionGetOptionDouble(conn(), "k", &real, e()); },
       "Connection::get_option_double"},
      {"ConnectionCommit", [&](auto&) { return t.ConnectionCommit(conn(), e()); },
       "Connection::commit"},
      {"ConnectionRollback", [&](auto&) { return t.ConnectionRollback(conn(), e()); },
       "Connection::rollback"},
      {"ConnectionCancel", [&](auto&) { return t.ConnectionCancel(conn(), e()); },
       "Connection::cancel"},
      {"ConnectionGetInfo",
       [&](auto&) { return t.ConnectionGetInfo(conn(), codes, 2, &stream, e()); },
       "Connection::get_info:2"},
      {"ConnectionGetInfo (all)",
       [&](auto&) { return t.ConnectionGetInfo(conn(), nullptr, 0, &stream, e()); },
       "Connection::get_info:999"},
      {"ConnectionGetObjects",
       [&](auto&) {
         // ADBC_OBJECT_DEPTH_TABLES is 3, so the entry reads depth 3, catalog "verodo" and 2 table
         // types counted up to the null terminator.
         return t.ConnectionGetObjects(conn(), ADBC_OBJECT_DEPTH_TABLES, "verodo",
                                       nullptr, nullptr, types, nullptr, &stream, e());
       },
       "Connection::get_objects:3:verodo:2"},
      {"ConnectionGetTableSchema",
       [&](auto&) {
         // Only the table name t appears in the expected entry; the schema s does not.
         return t.ConnectionGetTableSchema(conn(), nullptr, "s", "t", &schema, e());
       },
       "Connection::get_table_schema:t"},
      {"ConnectionGetTableTypes",
       [&](auto&) { return t.ConnectionGetTableTypes(conn(), &stream, e()); },
       "Connection::get_table_types"},
      {"ConnectionGetStatistics",
       [&](auto&) {
         // Passing 1 for approximate is what makes the entry end in approx.
         return t.ConnectionGetStatistics(conn(), nullptr, nullptr, nullptr, 1, &stream,
                                          e());
       },
       "Connection::get_statistics:approx"},
      {"ConnectionGetStatisticNames",
       [&](auto&) { return t.ConnectionGetStatisticNames(conn(), &stream, e()); },
       "Connection::get_statistic_names"},
      {"ConnectionReadPartition",
       [&](auto&) {
         // All 3 partition bytes are passed and their count logged, while the bytes options above
         // pass 2 and 1 of them and log only those bytes.
         return t.ConnectionReadPartition(conn(), partition, 3, &stream, e());
       },
       "Connection::read_partition:3"},
      {"StatementSetSqlQuery",
       [&](auto&) { return t.StatementSetSqlQuery(stmt(), "SELECT 1", e()); },
       "Statement::set_sql_query:SELECT 1"},
      {"StatementSetSubstraitPlan",
       [&](auto&) { return t.StatementSetSubstraitPlan(stmt(), partition, 3, e()); },
       "Statement::set_substrait_plan"},
      {"StatementPrepare", [&](auto&) { return t.StatementPrepare(stmt(), e()); },
       "Statement::prepare"},
      {"StatementSetOption",
       [&](auto&) { return t.StatementSetOption(stmt(), "adbc.ingest.mode", "m", e()); },
       "Statement::set_option:IngestMode=String(\"m\")"},
      {"StatementSetOptionBytes",
       [&](auto&) { return t.StatementSetOptionBytes(stmt(), "k", nullptr, 0, e()); },
       "Statement::set_option:Other(\"k\")=Bytes([])"},
      {"StatementSetOptionInt",
       [&](auto&) {
         // This key maps to no named option, so it arrives as Other with its full text.
         return t.StatementSetOptionInt(stmt(), "zerv.db.query_timeout_secs", 3, e());
       },
       "Statement::set_option:Other(\"zerv.db.query_timeout_secs\")=Int(3)"},
      {"StatementSetOptionDouble",
       [&](auto&) { return t.StatementSetOptionDouble(stmt(), "k", 1.0, e()); },
       "Statement::set_option:Other(\"k\")=Double(1.0)"},
      {"StatementGetOption",
       [&](auto&) {
         length = sizeof(text);
         return t.StatementGetOption(stmt(), "k", text, &length, e());
       },
       "Statement::get_option_string"},
      {"StatementGetOptionBytes",
       [&](auto&) {
         length = sizeof(bytes);
         return t.StatementGetOptionBytes(stmt(), "k", bytes, &length, e());
       },
       "Statement::get_option_bytes"},
      {"StatementGetOptionInt",
       [&](auto&) { return t.StatementGetOptionInt(stmt(), "k", &integer, e()); },
       "Statement::get_option_int"},
      {"StatementGetOptionDouble",
       [&](auto&) { return t.StatementGetOptionDouble(stmt(), "k", &real, e()); },
       "Statement::get_option_double"},
      {"StatementBind",
       [&](auto&) {
         // fake_owned builds an owned Arrow structure and export_to moves it into a raw C struct,
         // whose ownership StatementBind takes.
         OwnedArray array = fake_owned<ArrowArray>();
         OwnedSchema struct_schema = fake_owned<ArrowSchema>();
         // "+s" is the Arrow format string of a struct, which StatementBind requires, as the
         // non-struct test below shows.
         struct_schema->format = "+s";
         ArrowArray raw_array;
         ArrowSchema raw_schema;
         array.export_to(&raw_array);
         struct_schema.export_to(&raw_schema);
         return t.StatementBind(stmt(), &raw_array, &raw_schema, e());
       },
       "Statement::bind"},
      {"StatementBindStream",
       [&](auto&) {
         ArrowArrayStream raw;
         fake_owned<ArrowArrayStream>().export_to(&raw);
         return t.StatementBindStream(stmt(), &raw, e());
       },
       "Statement::bind_stream"},
      {"StatementExecuteQuery",
       [&](auto&) { return t.StatementExecuteQuery(stmt(), &stream, &rows, e()); },
       "Statement::execute"},
      {"StatementExecuteQuery (update)",
       [&](auto&) { return t.StatementExecuteQuery(stmt(), nullptr, &rows, e()); },
       "Statement::execute_update"},
      {"StatementExecutePartitions",
       [&](auto&) {
         return t.StatementExecutePartitions(stmt(), &schema, &partitions, &rows, e());
       },
       "Statement::execute_partitions"},
      {"StatementExecuteSchema",
       [&](auto&) { return t.StatementExecuteSchema(stmt(), &schema, e()); },
       "Statement::execute_schema"},
      {"StatementGetParameterSchema",
       [&](auto&) { return t.StatementGetParameterSchema(stmt(), &schema, e()); },
       "Statement::get_parameter_schema"},
      {"StatementCancel", [&](auto&) { return t.StatementCancel(stmt(), e()); },
       "Statement::cancel"},
  };
  // Clearing the log before each call lets the single expected entry prove that the call reached
  // exactly one method of the right object.
  for (const Wiring& w : wirings) {
    call_log().clear();
    // Prints the driver's message so a failure names both the slot and its cause.
    EXPECT_EQ(run(w), ADBC_STATUS_OK) << w.slot << ": " << error.message();
    EXPECT_EQ(call_log(), std::vector<std::string>{w.expected}) << w.slot;
    release_outputs();
  }
}

// The fakes' results cross the C layer unchanged: a query gives a live stream with -1 rows, the
// ADBC value for an unknown count, and an update gives 42 rows.
TEST_F(TableTest, OutputsReachTheHost) {
  new_statement();
  int64_t rows = 0;
  ArrowArrayStream stream{};
  ASSERT_EQ(driver.StatementExecuteQuery(&statement, &stream, &rows, error.get()),
            ADBC_STATUS_OK);
  EXPECT_NE(stream.release, nullptr);
  EXPECT_EQ(rows, -1);
  stream.release(&stream);
  ASSERT_EQ(driver.StatementExecuteQuery(&statement, nullptr, &rows, error.get()),
            ADBC_STATUS_OK);
  EXPECT_EQ(rows, 42);
  // A null row pointer is accepted and the update still succeeds.
  EXPECT_EQ(driver.StatementExecuteQuery(&statement, nullptr, nullptr, error.get()),
            ADBC_STATUS_OK);

  int64_t integer = 0;
  ASSERT_EQ(driver.StatementGetOptionInt(&statement, "k", &integer, error.get()),
            ADBC_STATUS_OK);
  // 7 and 2.5 are the fakes' values, checked after being copied into the host's variables.
  EXPECT_EQ(integer, 7);
  double real = 0;
  ASSERT_EQ(driver.ConnectionGetOptionDouble(&connection, "k", &real, error.get()),
            ADBC_STATUS_OK);
  EXPECT_EQ(real, 2.5);
}

// With no details, index 0 is out of range, and ErrorGetDetail answers with a null key, a null
// value and zero length instead of failing.
TEST_F(TableTest, ErrorsCarryNoDetails) {
  AdbcError any{};
  EXPECT_EQ(driver.ErrorGetDetailCount(&any), 0);
  AdbcErrorDetail detail = driver.ErrorGetDetail(&any, 0);
  EXPECT_EQ(detail.key, nullptr);
  EXPECT_EQ(detail.value, nullptr);
  EXPECT_EQ(detail.value_length, 0u);
}

TEST(DriverInit, VersionCases) {
  struct Case {
    int version;
    bool with_table;
    AdbcStatusCode status;
    const char* message;
  };
  // The cases fix the order of checks: unknown versions such as 1002000 and -7 give
  // INVALID_ARGUMENT even with no table, 1.0.0 gives NOT_IMPLEMENTED with or without a table, and
  // only a supported version with a null table reports the null pointer.
  const Case cases[] = {
      {ADBC_VERSION_1_1_0, true, ADBC_STATUS_OK, ""},
      {ADBC_VERSION_1_0_0, true, ADBC_STATUS_NOT_IMPLEMENTED,
       "Unsupported ADBC version: got=V100 expected=V110"},
      {ADBC_VERSION_1_0_0, false, ADBC_STATUS_NOT_IMPLEMENTED,
       "Unsupported ADBC version: got=V100 expected=V110"},
      {1002000, true, ADBC_STATUS_INVALID_ARGUMENT, "Unknown ADBC version: 1002000"},
      {-7, false, ADBC_STATUS_INVALID_ARGUMENT, "Unknown ADBC version: -7"},
      {ADBC_VERSION_1_1_0, false, ADBC_STATUS_INVALID_ARGUMENT,
       "Passed null pointer for argument \"driver\""},
  };
  for (const Case& c : cases) {
    AdbcDriver table{};
    ErrorBox error;
    EXPECT_EQ(
        driver_init<FakeDriver>(c.version, c.with_table ? &table : nullptr, error.get()),
        c.status)
        << c.version;
    // Each failure writes its message into the error; the OK case leaves it empty.
    EXPECT_EQ(error.message(), c.message);
    // A null error pointer is allowed: only the status comes back.
    EXPECT_EQ(
        driver_init<FakeDriver>(c.version, c.with_table ? &table : nullptr, nullptr),
        c.status);
  }
}

TEST_F(TableTest, DriverReleaseTwice) {
  // The second call goes through this saved pointer, so it reaches the driver whatever the first
  // release did to the table, and must answer INVALID_STATE instead of freeing again.
  auto release = driver.release;
  EXPECT_EQ(release(&driver, error.get()), ADBC_STATUS_OK);
  EXPECT_EQ(release(&driver, error.get()), ADBC_STATUS_INVALID_STATE);
  EXPECT_EQ(error.message(), "Driver already released");
}

// Each failure is provoked before the matching init succeeds, so the steps must keep this order.
TEST_F(TableTest, StateChecks) {
  // Connection calls before the connection is initialised.
  ASSERT_EQ(driver.ConnectionNew(&connection, error.get()), ADBC_STATUS_OK);
  // A connection that is created but not initialised refuses both commit and new statements with
  // the same message.
  EXPECT_EQ(driver.ConnectionCommit(&connection, error.get()), ADBC_STATUS_INVALID_STATE);
  EXPECT_EQ(error.message(), "Connection not initialized");
  EXPECT_EQ(driver.StatementNew(&connection, &statement, error.get()),
            ADBC_STATUS_INVALID_STATE);
  EXPECT_EQ(error.message(), "Connection not initialized");

  ASSERT_EQ(driver.DatabaseNew(&database, error.get()), ADBC_STATUS_OK);
  // A database that is created but not initialised cannot back a connection.
  EXPECT_EQ(driver.ConnectionInit(&connection, &database, error.get()),
            ADBC_STATUS_INVALID_STATE);
  EXPECT_EQ(error.message(), "You must call DatabaseInit before ConnectionInit");

  ASSERT_EQ(driver.DatabaseInit(&database, error.get()), ADBC_STATUS_OK);
  EXPECT_EQ(driver.DatabaseInit(&database, error.get()), ADBC_STATUS_INVALID_STATE);
  EXPECT_EQ(error.message(), "Database already initialized");

  ASSERT_EQ(driver.ConnectionInit(&connection, &database, error.get()), ADBC_STATUS_OK);
  EXPECT_EQ(driver.ConnectionInit(&connection, &database, error.get()),
            ADBC_STATUS_INVALID_STATE);
  EXPECT_EQ(error.message(), "Connection already initialized");

  ASSERT_EQ(driver.StatementNew(&connection, &statement, error.get()), ADBC_STATUS_OK);
  struct Release {
    std::function<AdbcStatusCode()> call;
    const char* message;
  };
  // Releases run from the innermost object outward, statement, connection, then database, and each
  // second release reports its own message.
  const Release releases[] = {
      {[&] { return driver.StatementRelease(&statement, error.get()); },
       "Statement already released"},
      {[&] { return driver.ConnectionRelease(&connection, error.get()); },
       "Connection already released"},
      {[&] { return driver.DatabaseRelease(&database, error.get()); },
       "Database already released"},
  };
  for (const Release& r : releases) {
    EXPECT_EQ(r.call(), ADBC_STATUS_OK);
    EXPECT_EQ(r.call(), ADBC_STATUS_INVALID_STATE);
    EXPECT_EQ(error.message(), r.message);
  }
}

TEST_F(TableTest, ArgumentChecks) {
  new_statement();
  struct Case {
    std::function<AdbcStatusCode()> call;
    AdbcStatusCode status;
    const char* message;
  };
  size_t length = 0;
  // 0xff never occurs in UTF-8, so the driver reports one invalid byte at index 1.
  const char bad_utf8[] = {'a', '\xff', 'b', 0};
  // 0xe2 opens a three-byte sequence, but only 0x82 follows before the terminator, so the sequence
  // is reported incomplete from index 1.
  const char truncated_utf8[] = {'a', '\xe2', '\x82', 0};
  const Case cases[] = {
      {[&] { return driver.DatabaseNew(nullptr, error.get()); },
       ADBC_STATUS_INVALID_ARGUMENT, "Passed null pointer for argument \"database\""},
      {[&] { return driver.DatabaseSetOption(&database, nullptr, "v", error.get()); },
       ADBC_STATUS_INVALID_ARGUMENT, "Passed null pointer for argument \"key\""},
      {[&] { return driver.ConnectionSetOption(&connection, "k", nullptr, error.get()); },
       ADBC_STATUS_INVALID_ARGUMENT, "Passed null pointer for argument \"value\""},
      {[&] {
         return driver.ConnectionGetOption(&connection, "k", nullptr, nullptr,
                                           error.get());
       },
       ADBC_STATUS_INVALID_ARGUMENT, "Passed null pointer for argument \"length\""},
      {[&] {
         return driver.StatementGetOptionInt(&statement, "k", nullptr, error.get());
       },
       ADBC_STATUS_INVALID_ARGUMENT, "Passed null pointer for argument \"value\""},
      {[&] { return driver.StatementSetSqlQuery(&statement, nullptr, error.get()); },
       ADBC_STATUS_INVALID_ARGUMENT, "Passed null pointer for argument \"query\""},
      {[&] { return driver.StatementNew(&connection, nullptr, error.get()); },
       ADBC_STATUS_INVALID_ARGUMENT, "Passed null pointer for argument \"statement\""},
      {[&] {
         return driver.ConnectionGetTableSchema(&connection, nullptr, nullptr, nullptr,
                                                nullptr, error.get());
       },
       ADBC_STATUS_INVALID_ARGUMENT, "Passed null pointer for argument \"schema\""},
      {[&] { return driver.ConnectionGetTableTypes(&connection, nullptr, error.get()); },
       ADBC_STATUS_INVALID_ARGUMENT, "Passed null pointer for argument \"out\""},
      {[&] { return driver.StatementSetSqlQuery(&statement, bad_utf8, error.get()); },
       ADBC_STATUS_INTERNAL, "invalid utf-8 sequence of 1 bytes from index 1"},
      {[&] {
         // Option keys are checked for UTF-8 as well as queries, with the same INTERNAL status.
         return driver.StatementSetOption(&statement, truncated_utf8, "v", error.get());
       },
       ADBC_STATUS_INTERNAL, "incomplete utf-8 byte sequence from index 1"},
      {[&] {
         ArrowArrayStream out{};
         // 9 lies above every ADBC object depth and is refused with its value in the message.
         return driver.ConnectionGetObjects(&connection, 9, nullptr, nullptr, nullptr,
                                            nullptr, nullptr, &out, error.get());
       },
       ADBC_STATUS_INVALID_ARGUMENT, "Invalid object depth: 9"},
      {[&] {
         // A null value buffer with a valid length pointer is accepted, unlike the null length
         // case above.
         return driver.DatabaseGetOption(&database, "k", nullptr, &length, error.get());
       },
       ADBC_STATUS_OK, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), c.status) << c.message;
    // The message is compared only for failing cases; the OK case checks its status alone.
    if (c.status != ADBC_STATUS_OK) {
      EXPECT_EQ(error.message(), c.message);
    }
  }
}

TEST_F(TableTest, BindRefusesANonStructArrayAndReleasesIt) {
  new_statement();
  bool array_released = false;
  // The release callback must be a captureless lambda to convert to a C function pointer, so it
  // reaches the local flag through this static pointer set just before.
  static bool* flag;
  flag = &array_released;
  ArrowArray array{};
  array.release = [](ArrowArray* self) {
    *flag = true;
    // A null release marks the array as released under the Arrow C data interface.
    self->release = nullptr;
  };
  ArrowSchema schema{};
  schema.format = "i";
  schema.release = [](ArrowSchema* self) { self->release = nullptr; };
  EXPECT_EQ(driver.StatementBind(&statement, &array, &schema, error.get()),
            ADBC_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(error.message(), "You must pass a struct array to StatementBind");
  // The driver releases the refused array itself, since the call passed ownership to it.
  EXPECT_TRUE(array_released);
  // The refused bind must not reach the fake statement: the log is empty or its last entry is not
  // a bind.
  EXPECT_TRUE(call_log().empty() || call_log().back() != "Statement::bind");
}

TEST_F(TableTest, NoExceptionEscapes) {
  // Makes the fake statements throw; each exception must come back as ADBC_STATUS_INTERNAL instead
  // of leaving the C layer.
  FakeConnection::throwing_statements = true;
  new_statement();
  ArrowArrayStream out{};
  EXPECT_EQ(driver.StatementExecuteQuery(&statement, &out, nullptr, error.get()),
            ADBC_STATUS_INTERNAL);
  // The message names the ADBC function and, for this call, adds the thrown text boom; the Prepare
  // message below holds the function name alone.
  EXPECT_EQ(error.message(), "Unexpected failure in AdbcStatementExecuteQuery: boom");
  EXPECT_EQ(driver.StatementPrepare(&statement, error.get()), ADBC_STATUS_INTERNAL);
  EXPECT_EQ(error.message(), "Unexpected failure in AdbcStatementPrepare");
}

TEST_F(TableTest, UnimplementedCallsNameThemselves) {
  // With bare fake statements each of these calls answers NOT_IMPLEMENTED, with the ADBC function
  // name as its whole message.
  FakeConnection::bare_statements = true;
  new_statement();
  ArrowSchema schema{};
  AdbcPartitions partitions{};
  ArrowArrayStream out{};
  double real = 0;
  const uint8_t plan[] = {1};
  struct Case {
    std::function<AdbcStatusCode()> call;
    const char* message;
  };
  const Case cases[] = {
      {[&] { return driver.StatementPrepare(&statement, error.get()); },
       "AdbcStatementPrepare"},
      {[&] {
         return driver.StatementExecutePartitions(&statement, &schema, &partitions,
                                                  nullptr, error.get());
       },
       "AdbcStatementExecutePartitions"},
      {[&] { return driver.StatementExecuteSchema(&statement, &schema, error.get()); },
       "AdbcStatementExecuteSchema"},
      {[&] {
         return driver.StatementGetParameterSchema(&statement, &schema, error.get());
       },
       "AdbcStatementGetParameterSchema"},
      {[&] { return driver.StatementSetSubstraitPlan(&statement, plan, 1, error.get()); },
       "AdbcStatementSetSubtraitPlan"},
      {[&] {
         return driver.StatementGetOptionDouble(&statement, "k", &real, error.get());
       },
       "AdbcStatementGetOptionDouble"},
      {[&] {
         return driver.StatementExecuteQuery(&statement, &out, nullptr, error.get());
       },
       "AdbcStatementExecuteQuery"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), ADBC_STATUS_NOT_IMPLEMENTED) << c.message;
    EXPECT_EQ(error.message(), c.message);
  }
}

}  // namespace
}  // namespace capi::testing
