// The statement without a server: its configuration state machine, its options,
// binding, the refusals of execute and cancel, the in-memory results reader, and
// the moves an operation's end may make.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "columnar/builder.h"
#include "columnar/c_data.h"
#include "src/adbc/operation.h"
#include "src/adbc/query_results_reader.h"
#include "src/adbc/statement.h"
#include "tests/adbc/test_support.h"
#include "tests/logging/capture.h"

namespace adbc::statement {
namespace {

using adbc::error::Status;
using capi::StatementOptionKey;
using query_results_reader::QueryResultsReader;
using shared_transaction_context::SharedTransactionManager;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace adbc::testing;

// Every option key used in these tests goes through classify. A text it does not know arrives as
// its other kind, which GetOptions shows with the debug form Other("x.y").
StatementOptionKey key(std::string_view text) {
  return StatementOptionKey::classify(text);
}

// Each statement its own, so that its threads end with it.
adbc::background_ends::SharedBackgroundEnds test_ends() {
  return std::make_shared<adbc::background_ends::BackgroundEnds>(std::chrono::seconds(5));
}

// By default the statement joins an external transaction with id 7, so nothing has to begin a
// transaction. The client provider points at kNothingListens, so any request that reaches the
// network fails. FailedStartIsReportedWithItsContext depends on that failure.
ZervStatement make_statement(SharedTransactionManager tx = SharedTransactionManager::external(
                                 protocol::TxId{7}, test_ends())) {
  return ZervStatement(ZervStatement::Parts{
      .tx = std::move(tx),
      .client_provider = provider_on(kNothingListens),
      .session_parameters = {},
      .duckdb_conversion = false,
  });
}

// Builds a one-column batch whose int64 field is named "n". An empty vector gives a batch of zero
// rows, which the reader tests use. A failed append is reported through EXPECT but does not stop
// the build.
columnar::RecordBatch int_batch(std::vector<int64_t> values) {
  columnar::Int64Builder builder;
  for (int64_t v : values) EXPECT_TRUE(builder.append(v).ok());
  auto column = builder.finish();
  auto schema = std::make_shared<columnar::Schema>(std::vector<columnar::FieldPtr>{
      std::make_shared<columnar::Field>("n", columnar::int64())});
  auto batch = columnar::RecordBatch::make(schema, {*column});
  EXPECT_TRUE(batch.ok());
  // Moving the result before value() moves the batch out instead of copying it.
  return std::move(batch).value();
}

// The bound-data debug form of this reader is "RecordBatchReader(schema=n: int64)", and the
// binding tests compare against exactly that text.
std::unique_ptr<columnar::RecordBatchReader> one_batch_reader() {
  return QueryResultsReader::from_single_batch(int_batch({1, 2}));
}

// Tests compare the whole debug form of the state. Renaming or reordering a field in that form
// breaks every expected string below.
std::string state_of(const ZervStatement& s) { return util::debug_string(s.state()); }

// ---- options ----------------------------------------------------------------

struct OptionCase {
  // Becomes the test's name through the instantiation's name generator, so it must be unique and a
  // valid identifier.
  const char* name;
  std::function<void(ZervStatement&)> before;  // brings the statement into a state
  const char* key;
  capi::OptionValue value;
  Status status;  // Ok: accepted
  // The expected error text, read only when status is not Ok.
  std::string message;
  std::string state_after;  // the state's debug form afterwards
};

// Both texts are shared by set_option refusals and binding refusals. A bind counts as an ingestion
// option, as BindAndQueryExcludeEachOther shows.
constexpr const char* kQueryOnIngest =
    "Cannot configure query options on a statement configured for ingestion";
constexpr const char* kIngestOnQuery =
    "Cannot configure ingestion options on a statement configured for query";

// An ASSERT inside a void helper returns only from the helper, so a failure here is reported but
// the calling test goes on.
void as_query(ZervStatement& s) { ASSERT_TRUE(s.set_sql_query("SELECT 1").ok()); }
// Leaves the state equal to ingest("Some(\"t\")").
void as_ingest(ZervStatement& s) {
  ASSERT_TRUE(s.set_option(key("adbc.ingest.target_table"), str("t")).ok());
}
void fresh(ZervStatement&) {}

const std::string kUnconfigured = "Unconfigured";
const std::string kQuery1 =
    "Query(QueryBuilder { query: Some(\"SELECT 1\"), options: Options { "
    "query_timeout_secs: None } })";
// Arguments are given already in debug form. For example, ingest("Some(\"u\")") yields
// target_table: Some("u") with schema and mode None. bound_data is always None here.
std::string ingest(std::string table, std::string schema = "None",
                   std::string mode = "None") {
  return "Ingest(IngestBuilder { target_table: " + table +
         ", target_db_schema: " + schema + ", mode: " + mode + ", bound_data: None })";
}
// A Query state that has a time-out but no text. Setting the time-out on a fresh statement moves
// it into this state.
std::string timeout_only(std::string value) {
  return "Query(QueryBuilder { query: None, options: Options { query_timeout_secs: " +
         value + " } })";
}

class StatementOptionTest : public ::testing::TestWithParam<OptionCase> {};

// The state is checked after a refusal as well as after success. A refused option must therefore
// leave the state exactly as the before-hook made it; for example, TimeoutOnIngest still shows the
// ingest state.
TEST_P(StatementOptionTest, SetOption) {
  const OptionCase& c = GetParam();
  ZervStatement s = make_statement();
  c.before(s);
  auto result = s.set_option(key(c.key), c.value);
  if (c.status == Status::Ok) {
    // gtest evaluates the streamed message only when the expectation fails, so error() is read
    // only on a result that is not ok.
    EXPECT_TRUE(result.ok()) << result.error().message;
  } else {
    expect_error(result, c.status, c.message);
  }
  EXPECT_EQ(state_of(s), c.state_after);
}

// Each case pins down a rule of set_option. Mode and table must be strings: a number or double is
// NotImplemented. Mode values are matched case-sensitively. The only catalog accepted is "verodo";
// it moves the statement to Ingest without being stored. The catalog value is checked before the
// state, so "other" on a query statement gives InvalidArgument, not InvalidState. A time-out of 0
// is accepted and -1 is refused. A time-out given as text is reported as an unknown option.
INSTANTIATE_TEST_SUITE_P(
    Table, StatementOptionTest,
    ::testing::Values(
        OptionCase{"ModeCreate", fresh, "adbc.ingest.mode",
                   str("adbc.ingest.mode.create"), Status::Ok, "",
                   ingest("None", "None", "Some(Create)")},
        OptionCase{"ModeCreateAppend", fresh, "adbc.ingest.mode",
                   str("adbc.ingest.mode.create_append"), Status::Ok, "",
                   ingest("None", "None", "Some(CreateAppend)")},
        OptionCase{"ModeAsInt", fresh, "adbc.ingest.mode", num(1), Status::NotImplemented,
                   "AdbcStatementSetOption with standard key: IngestMode", kUnconfigured},
        OptionCase{"ModeUpperCase", fresh, "adbc.ingest.mode",
                   str("ADBC.INGEST.MODE.CREATE"), Status::InvalidArgument,
                   "Invalid value for adbc.ingest.mode. Got ADBC.INGEST.MODE.CREATE",
                   kUnconfigured},
        OptionCase{"ModeOnQuery", as_query, "adbc.ingest.mode",
                   str("adbc.ingest.mode.append"), Status::InvalidState, kIngestOnQuery,
                   kQuery1},
        OptionCase{"TableOnFresh", fresh, "adbc.ingest.target_table", str("t"),
                   Status::Ok, "", ingest("Some(\"t\")")},
        OptionCase{"TableReplaced", as_ingest, "adbc.ingest.target_table", str("u"),
                   Status::Ok, "", ingest("Some(\"u\")")},
        OptionCase{"TableAsDouble", fresh, "adbc.ingest.target_table", dbl(1.5),
                   Status::NotImplemented,
                   "AdbcStatementSetOption with standard key: TargetTable",
                   kUnconfigured},
        OptionCase{"CatalogOurs", fresh, "adbc.ingest.target_catalog", str("verodo"),
                   Status::Ok, "", ingest("None")},
        OptionCase{"CatalogCapitals", fresh, "adbc.ingest.target_catalog", str("VERODO"),
                   Status::InvalidArgument,
                   "Ingest supported only to the \"verodo\" catalog.", kUnconfigured},
        OptionCase{"CatalogCheckedBeforeState", as_query, "adbc.ingest.target_catalog",
                   str("other"), Status::InvalidArgument,
                   "Ingest supported only to the \"verodo\" catalog.", kQuery1},
        OptionCase{"CatalogOnQuery", as_query, "adbc.ingest.target_catalog",
                   str("verodo"), Status::InvalidState, kIngestOnQuery, kQuery1},
        OptionCase{"Schema", fresh, "adbc.ingest.target_db_schema", str("bucket/s"),
                   Status::Ok, "", ingest("None", "Some(\"bucket/s\")")},
        OptionCase{"Temporary", fresh, "adbc.ingest.temporary", str("true"),
                   Status::NotImplemented,
                   "AdbcStatementSetOption with standard key: Temporary", kUnconfigured},
        OptionCase{"MaxProgress", fresh, "adbc.statement.exec.max_progress", num(3),
                   Status::NotImplemented,
                   "AdbcStatementSetOption with standard key: MaxProgress",
                   kUnconfigured},
        OptionCase{"TimeoutZero", fresh, "zerv.db.query_timeout_secs", num(0), Status::Ok,
                   "", timeout_only("Some(0)")},
        OptionCase{"TimeoutNegative", fresh, "zerv.db.query_timeout_secs", num(-1),
                   Status::InvalidArgument,
                   "Invalid value type for option 'zerv.db.query_timeout_secs'. expected "
                   "positive number got -1",
                   kUnconfigured},
        OptionCase{"TimeoutAsText", fresh, "zerv.db.query_timeout_secs", str("30"),
                   Status::InvalidArgument,
                   "Unknown option for statement: 'zerv.db.query_timeout_secs'",
                   kUnconfigured},
        OptionCase{"TimeoutOnIngest", as_ingest, "zerv.db.query_timeout_secs", num(5),
                   Status::InvalidState, kQueryOnIngest, ingest("Some(\"t\")")},
        OptionCase{"TimeoutKeepsText", as_query, "zerv.db.query_timeout_secs", num(30),
                   Status::Ok, "",
                   "Query(QueryBuilder { query: Some(\"SELECT 1\"), options: Options { "
                   "query_timeout_secs: Some(30) } })"},
        OptionCase{"LastQueryIdReadOnly", fresh, "zerv.db.last_query_id", str("x"),
                   Status::InvalidArgument, "Option 'zerv.db.last_query_id' is read-only",
                   kUnconfigured},
        OptionCase{"Unknown", fresh, "zerv.db.nonsense", num(1), Status::InvalidArgument,
                   "Unknown option for statement: 'zerv.db.nonsense'", kUnconfigured}),
    [](const auto& info) { return std::string(info.param.name); });

// Until a value is set, reading the time-out is InvalidState. last_query_id can be read only after
// an execution. Ingestion keys cannot be read as strings. The message for an unknown key carries
// the classified key's debug form. Byte and double reads are refused for any key, even
// unclassified ones.
TEST(StatementTest, GetOptions) {
  ZervStatement s = make_statement();
  expect_error(s.get_option_int(key("zerv.db.query_timeout_secs")), Status::InvalidState,
               "Option zerv.db.query_timeout_secs is not set");
  expect_error(s.get_option_string(key("zerv.db.last_query_id")), Status::InvalidState,
               "Option zerv.db.last_query_id is not available; execute a query first");
  expect_error(s.get_option_string(key("adbc.ingest.target_table")),
               Status::InvalidArgument,
               "Unknown option for AdbcStatementGetOptionString: 'TargetTable'");
  expect_error(s.get_option_int(key("x.y")), Status::InvalidArgument,
               "Unknown option for AdbcStatementGetOptionInt: 'Other(\"x.y\")'");
  expect_error(s.get_option_bytes(key("x")), Status::NotImplemented,
               "AdbcStatementGetOptionBytes");
  expect_error(s.get_option_double(key("x")), Status::NotImplemented,
               "AdbcStatementGetOptionDouble");

  // A time-out set while the statement is fresh reads back as the same integer.
  ASSERT_TRUE(s.set_option(key("zerv.db.query_timeout_secs"), num(30)).ok());
  auto timeout = s.get_option_int(key("zerv.db.query_timeout_secs"));
  ASSERT_TRUE(timeout.ok());
  EXPECT_EQ(*timeout, 30);
  // A later text keeps the time-out; the second text wins.
  ASSERT_TRUE(s.set_sql_query("SELECT 1").ok());
  // Each set_sql_query replaces the text and keeps the options already set.
  ASSERT_TRUE(s.set_sql_query("SELECT 2").ok());
  EXPECT_EQ(state_of(s),
            "Query(QueryBuilder { query: Some(\"SELECT 2\"), options: Options { "
            "query_timeout_secs: Some(30) } })");
}

// Every unsupported call is NotImplemented, and its message is the ADBC function's name.
TEST(StatementTest, UnsupportedCallsNameThemselves) {
  ZervStatement s = make_statement();
  expect_error(s.prepare(), Status::NotImplemented, "AdbcStatementPrepare");
  expect_error(s.set_substrait_plan({}), Status::NotImplemented,
               "AdbcStatementSetSubtraitPlan");
  expect_error(s.execute_partitions(), Status::NotImplemented,
               "AdbcStatementExecutePartitions");
  expect_error(s.execute_schema(), Status::NotImplemented, "AdbcStatementExecuteSchema");
  expect_error(s.get_parameter_schema(), Status::NotImplemented,
               "AdbcStatementGetParameterSchema");
}

// ---- binding ----------------------------------------------------------------

TEST(StatementTest, BindAndQueryExcludeEachOther) {
  // Binding data counts as ingestion, so a query statement refuses it with the ingestion message
  // and keeps its state.
  ZervStatement query = make_statement();
  as_query(query);
  expect_error(query.bind_reader(one_batch_reader()), Status::InvalidState,
               kIngestOnQuery);
  EXPECT_EQ(state_of(query), kQuery1);

  ZervStatement bound = make_statement();
  // A bind on a fresh statement moves it to Ingest with only bound_data set. After that, a query
  // text is refused.
  ASSERT_TRUE(bound.bind_reader(one_batch_reader()).ok());
  expect_error(bound.set_sql_query("SELECT 1"), Status::InvalidState, kQueryOnIngest);
  EXPECT_EQ(
      state_of(bound),
      "Ingest(IngestBuilder { target_table: None, target_db_schema: None, mode: None, "
      "bound_data: Some(\"RecordBatchReader(schema=n: int64)\") })");
}

// A reader that records its release.
class TrackedReader final : public columnar::RecordBatchReader {
 public:
  // Points at a flag owned by the test, which must outlive the reader.
  explicit TrackedReader(bool* released) : released_(released) {}
  // Destruction is how the tests see the release. Because the statement holds the reader through a
  // unique_ptr, the flag turns true exactly when the statement lets the reader go.
  ~TrackedReader() override { *released_ = true; }
  columnar::SchemaPtr schema() override {
    // A schema with no fields, enough for binding.
    return std::make_shared<columnar::Schema>(std::vector<columnar::FieldPtr>{});
  }
  columnar::Result<std::optional<columnar::RecordBatch>> next() override {
    // An empty optional marks the end of the stream, so this reader yields no batches.
    return std::optional<columnar::RecordBatch>();
  }

 private:
  bool* released_;
};

// A second bind destroys the first reader and keeps the second. A refused bind still destroys the
// reader it was given, so ownership passes with the call whatever its outcome.
TEST(StatementTest, RebindReleasesTheEarlierReaderAndRefusedBindReleasesItsOwn) {
  ZervStatement s = make_statement();
  bool first = false;
  bool second = false;
  ASSERT_TRUE(s.bind_reader(std::make_unique<TrackedReader>(&first)).ok());
  ASSERT_TRUE(s.bind_reader(std::make_unique<TrackedReader>(&second)).ok());
  EXPECT_TRUE(first);
  EXPECT_FALSE(second);

  ZervStatement query = make_statement();
  as_query(query);
  bool refused = false;
  EXPECT_FALSE(query.bind_reader(std::make_unique<TrackedReader>(&refused)).ok());
  EXPECT_TRUE(refused);
}

// The batch is exported into C structures held by owning wrappers, and both are moved into bind.
// The state then shows a reader with the batch's schema.
TEST(StatementTest, BindTakesCStructures) {
  ZervStatement s = make_statement();
  const columnar::RecordBatch batch = int_batch({4, 5, 6});
  capi::OwnedArray array;
  capi::OwnedSchema schema;
  ASSERT_TRUE(columnar::export_record_batch(batch, array.get()).ok());
  ASSERT_TRUE(columnar::export_schema(*batch.schema(), schema.get()).ok());
  ASSERT_TRUE(s.bind(std::move(array), std::move(schema)).ok());
  EXPECT_THAT(state_of(s), HasSubstr("RecordBatchReader(schema=n: int64)"));
}

// ---- execute and cancel refusals ---------------------------------------------

TEST(StatementTest, ExecuteAndCancelRefusals) {
  // A fresh statement refuses all three calls. Only execute_update's message names both of its
  // paths.
  ZervStatement fresh_statement = make_statement();
  expect_error(fresh_statement.execute(), Status::InvalidState,
               "Execute must be called after setting sql query");
  expect_error(fresh_statement.cancel(), Status::InvalidState, "No query to cancel");
  expect_error(fresh_statement.execute_update(), Status::InvalidState,
               "ExecuteUpdate requires either ingestion options and bound data or query "
               "string");

  // A statement with only a time-out is in Query state without text, so both execute and
  // execute_update give the same message.
  ZervStatement timeout = make_statement();
  ASSERT_TRUE(timeout.set_option(key("zerv.db.query_timeout_secs"), num(1)).ok());
  expect_error(timeout.execute(), Status::InvalidState,
               "Execute must be called after setting sql query");
  expect_error(timeout.execute_update(), Status::InvalidState,
               "Execute must be called after setting sql query");

  // With bound data, execute is refused outright. execute_update first demands a schema and a
  // table, and the message reports both as None.
  ZervStatement bound = make_statement();
  ASSERT_TRUE(bound.bind_reader(one_batch_reader()).ok());
  expect_error(bound.execute(), Status::InvalidState,
               "ingestion (and setting ingestion params) is supported only for "
               "ExecuteUpdate");
  expect_error(bound.execute_update(), Status::InvalidState,
               "Ingest requires fully qualified table. got schema: None, table: None");
}

// The start's failure is Io. Its message begins with the ADBC function's context, then the cause
// on a new line indented by four spaces. No query id is kept afterwards.
TEST(StatementTest, FailedStartIsReportedWithItsContext) {
  // The external id needs no server to begin; the start itself finds nobody.
  ZervStatement s = make_statement();
  as_query(s);
  auto result = s.execute();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().status, Status::Io) << result.error().message;
  EXPECT_THAT(result.error().message,
              StartsWith("AdbcStatementExecute failed to start query\n    "));
  EXPECT_FALSE(s.last_query());
  // The execution has ended: a cancel now changes nothing.
  EXPECT_TRUE(s.cancel().ok());
}

// With an automatic manager, the begin fails against the same unreachable endpoint and is reported
// as Internal, not as the Io of a failed start.
TEST(StatementTest, FailedTransactionBeginIsInternal) {
  ZervStatement s =
      make_statement(SharedTransactionManager::automatic(provider_on(kNothingListens),
                                                          test_ends()));
  as_query(s);
  auto result = s.execute();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().status, Status::Internal) << result.error().message;
}

// ---- the in-memory results reader ---------------------------------------------

TEST(QueryResultsReaderTest, CollectedReaders) {
  // Reuses the schema pointer so that EXPECT_EQ on the shared_ptrs checks identity. With no
  // batches, the first next() already reports the end.
  auto schema = int_batch({}).schema();
  auto empty = QueryResultsReader::collected(schema, {});
  EXPECT_EQ(empty->schema(), schema);
  auto end = empty->next();
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end->has_value());

  // A single zero-row batch is still returned once and not skipped. The end follows it.
  auto single = QueryResultsReader::from_single_batch(int_batch({}));
  EXPECT_FALSE(single->is_streaming());
  auto first = single->next();
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->num_rows(), 0);
  auto after = single->next();
  ASSERT_TRUE(after.ok());
  EXPECT_FALSE(after->has_value());
}

// get_schema is called twice, and each exported schema is freed through its own release callback
// as the C data interface requires. Only log lines that carry both the module path and the
// function name are counted, and exactly one is expected per call.
TEST(QueryResultsReaderTest, EverySchemaRequestThroughTheCStreamIsLogged) {
  logging::testing::Capture capture;
  capi::OwnedStream stream = query_results_reader::to_c_stream(
      QueryResultsReader::from_single_batch(int_batch({1})));
  for (int i = 0; i < 2; ++i) {
    ArrowSchema schema{};
    ASSERT_EQ(stream->get_schema(stream.get(), &schema), 0);
    schema.release(&schema);
  }
  int events = 0;
  for (const auto& line : capture.plain) {
    if (line.find("adbc_driver_verodo::adbc::query_results_reader") !=
            std::string::npos &&
        line.find("AdbcRecordBatchReader::schema") != std::string::npos) {
      ++events;
    }
  }
  EXPECT_EQ(events, 2);
}

}  // namespace
}  // namespace adbc::statement

namespace adbc::operation {
namespace {

// An operation ends once: from Open to one of its ends, through Committing or
// RollingBack when it commits its own transaction; no end is ever left again.
TEST(OperationTest, MovesFollowTheDiagram) {
  using End = Operation::End;
  // Only Open, Committing and RollingBack have outgoing moves. Every other end is absent from the
  // map, so every move out of it is expected to be refused.
  const std::map<End, std::set<End>> allowed = {
      {End::Open, {End::Committing, End::RollingBack, End::Left, End::InBackground}},
      {End::Committing, {End::Committed, End::CommitFailed, End::OutcomeUnknown}},
      {End::RollingBack, {End::RolledBack, End::RollbackFailed}},
  };
  // The count is InBackground's value plus one. The loops cover every end only while InBackground
  // is the last enumerator and the values run from zero without gaps.
  constexpr int kEnds = static_cast<int>(End::InBackground) + 1;
  for (int from = 0; from < kEnds; ++from) {
    for (int to = 0; to < kEnds; ++to) {
      const auto f = static_cast<End>(from);
      const auto t = static_cast<End>(to);
      const auto it = allowed.find(f);
      // Expected allowed exactly when the from-end has an entry and its set contains the to-end. A
      // move to the same end, such as Open to Open, is expected to be refused.
      EXPECT_EQ(Operation::allowed_move(f, t), it != allowed.end() && it->second.contains(t))
          << util::debug_string(f) << " -> " << util::debug_string(t);
    }
  }
}

}  // namespace
}  // namespace adbc::operation
