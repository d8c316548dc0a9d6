/*
 * Backs the ADBC statement calls. Configuration turns an unconfigured statement into either a
 * query (SQL text, timeout) or an ingestion (target, mode, bound data), and the two never mix.
 * Executing creates an operation from the connection's transaction manager and records it for
 * cancel. It then invalidates the previous query, begins the operation's transaction, starts the
 * query on the clients of every environment and wraps the reply in a record batch reader; blocking
 * queries are drained at once. ExecuteUpdate hands ingestion to bulk_ingest and turns a query's
 * result into a row count. query_mutex_ guards last_query_ and operation_, which cancel and the
 * last-query-id option read.
 */
#include "src/adbc/statement.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <utility>

#include "columnar/c_data.h"
#include "logging/log.h"
#include "src/adbc/bulk_ingest.h"
#include "src/adbc/client_error.h"
#include "src/adbc/connection.h"
#include "src/adbc/secret_option.h"
#include "src/client/start_query_client.h"
#include "src/duckdb_arrow_transform.h"

namespace adbc::statement {

namespace {

constexpr std::string_view kTarget = LOGGING_TARGET("adbc::statement");

// Non-standard option names. The timeout can be set only on a query statement and read back from
// it; the last query id can only be read.
constexpr std::string_view kQueryTimeoutKey = "zerv.db.query_timeout_secs";
constexpr std::string_view kLastQueryIdKey = "zerv.db.last_query_id";

// Refusals returned by query_builder and ingest_builder when a statement already configured one
// way is asked to be the other.
constexpr std::string_view kQueryOnIngest =
    "Cannot configure query options on a statement configured for ingestion";
constexpr std::string_view kIngestOnQuery =
    "Cannot configure ingestion options on a statement configured for query";

using adbc::error::AdbcError;
using adbc::error::Status;
using capi::OptionValue;
using capi::StatementKey;
using capi::StatementOptionKey;
using query_results_reader::QueryResultsReader;
using shared_transaction_context::SharedTransactionManager;

// Builds an error from a status and message that converts into any Result type's failure.
util::Err<AdbcError> refuse(Status status, std::string_view message) {
  return util::Err{AdbcError::make(status, std::string(message))};
}

// Arrow failures reach the host as INTERNAL with the error's text.
AdbcError arrow_error(const columnar::Error& error) {
  return AdbcError::make(Status::Internal, error.to_string());
}

struct IngestModeName {
  IngestMode mode;
  std::string_view text;
  std::string_view name;
};
// Each mode's option value text, matched exactly by set_option, and the name debug_fmt prints for
// it.
constexpr std::array<IngestModeName, 4> kIngestModes{{
    {IngestMode::Create, "adbc.ingest.mode.create", "Create"},
    {IngestMode::Append, "adbc.ingest.mode.append", "Append"},
    {IngestMode::Replace, "adbc.ingest.mode.replace", "Replace"},
    {IngestMode::CreateAppend, "adbc.ingest.mode.create_append", "CreateAppend"},
}};

// NotImplemented naming the key; used both for standard keys the driver does not handle and for
// non-string values of ingestion keys.
util::Err<AdbcError> standard_key_not_implemented(const StatementOptionKey& key) {
  return refuse(Status::NotImplemented,
                "AdbcStatementSetOption with standard key: " + util::debug_string(key));
}

// The text of a value given to a standard ingestion key; other kinds are refused.
capi::Result<std::string> ingest_text(const StatementOptionKey& key, OptionValue value) {
  const std::string* text = value.as_string();
  // An integer given to an ingestion key, for example, is refused as NotImplemented rather than
  // InvalidArgument.
  if (text == nullptr) return standard_key_not_implemented(key);
  return *text;
}

// Picks once, at construction, how a bound reader is wrapped before it is stored: unchanged, or
// inside the DuckDB transforming reader when conversion was requested.
BoundReaderHook bound_reader_hook(bool duckdb_conversion) {
  if (!duckdb_conversion) {
    return [](std::unique_ptr<columnar::RecordBatchReader> reader) { return reader; };
  }
  return [](std::unique_ptr<columnar::RecordBatchReader> reader)
             -> std::unique_ptr<columnar::RecordBatchReader> {
    return std::make_unique<duckdb_arrow_transform::TransformingReader>(
        std::move(reader));
  };
}

}  // namespace

void debug_fmt(util::DebugWriter& w, IngestMode mode) {
  // A mode missing from the table prints nothing.
  for (const auto& row : kIngestModes) {
    if (row.mode == mode) w.raw(row.name);
  }
}

void debug_fmt(util::DebugWriter& w, const IngestBuilder& b) {
  std::optional<std::string> bound;
  if (b.bound_data) {
    // Trailing newlines are removed so the schema text ends the field without a line break.
    std::string schema = b.bound_data->schema()->to_string();
    while (!schema.empty() && schema.back() == '\n') schema.pop_back();
    bound = "RecordBatchReader(schema=" + schema + ")";
  }
  w.record("IngestBuilder")
      .field("target_table", b.target_table)
      .field("target_db_schema", b.target_db_schema)
      .field("mode", b.mode)
      .field("bound_data", bound)
      .finish();
}

void debug_fmt(util::DebugWriter& w, const StatementState& state) {
  if (const auto* ingest = std::get_if<IngestBuilder>(&state)) {
    w.tuple("Ingest").value(*ingest).finish();
  } else if (const auto* query = std::get_if<QueryBuilder>(&state)) {
    w.tuple("Query").value(*query).finish();
  } else {
    w.raw("Unconfigured");
  }
}

// The bound-reader hook is fixed here from the parts' duckdb_conversion flag and never changes
// afterwards.
ZervStatement::ZervStatement(Parts parts)
    : client_provider_(std::move(parts.client_provider)),
      session_parameters_(std::move(parts.session_parameters)),
      bound_reader_hook_(bound_reader_hook(parts.duckdb_conversion)),
      released_threads_(std::move(parts.released_threads)),
      transactions_(std::move(parts.tx)) {}

ZervStatement::~ZervStatement() = default;

// Returns a copy taken under the lock, so the caller uses it without holding query_mutex_.
std::optional<query_state::SharedQueryState> ZervStatement::last_query() const {
  std::lock_guard lock(query_mutex_);
  return last_query_;
}

// ---- configuration ----------------------------------------------------------

capi::Result<QueryBuilder*> ZervStatement::query_builder() {
  // The first configuring call fixes the statement's kind: an unconfigured statement becomes a
  // query here, while an ingestion statement is refused with InvalidState and left unchanged.
  if (std::holds_alternative<IngestBuilder>(state_)) {
    return refuse(Status::InvalidState, kQueryOnIngest);
  }
  if (std::holds_alternative<Unconfigured>(state_)) state_ = QueryBuilder{};
  return &std::get<QueryBuilder>(state_);
}

capi::Result<IngestBuilder*> ZervStatement::ingest_builder() {
  if (std::holds_alternative<QueryBuilder>(state_)) {
    return refuse(Status::InvalidState, kIngestOnQuery);
  }
  // The mirror of query_builder: a query statement refuses, and an unconfigured one becomes an
  // ingestion.
  if (std::holds_alternative<Unconfigured>(state_)) state_ = IngestBuilder{};
  return &std::get<IngestBuilder>(state_);
}

capi::Done ZervStatement::set_sql_query(std::string query) {
  LOGGING_INFO(kTarget, "AdbcStatement::set_sql_query",
               logging::text_field("query", query));
  // On an ingestion statement this fails and the SQL text is dropped.
  UTIL_ASSIGN_OR_RETURN(QueryBuilder * builder, query_builder());
  builder->query = std::move(query);
  return {};
}

capi::Done ZervStatement::set_option(StatementOptionKey key, OptionValue value) {
  LOGGING_INFO(
      kTarget, "AdbcStatement::set_option", logging::debug_field("key", key),
      logging::debug_field("value", secret_option::ShownValue(key.text(), value)));
  // Every case returns, so past the switch the key is handled as a non-standard name.
  if (const StatementKey* standard = key.standard()) {
    switch (*standard) {
      case StatementKey::IngestMode: {
        // The value's kind is checked before the statement's kind, so a non-string value is
        // refused as NotImplemented even on a query statement.
        UTIL_ASSIGN_OR_RETURN(std::string text, ingest_text(key, std::move(value)));
        const IngestModeName* mode = nullptr;
        // Only exact text matches. For example, the create_append text gives CreateAppend; any
        // other text, including a case variant, becomes InvalidArgument below.
        for (const auto& row : kIngestModes) {
          if (row.text == text) mode = &row;
        }
        if (mode == nullptr) {
          return refuse(Status::InvalidArgument,
                        "Invalid value for adbc.ingest.mode. Got " + text);
        }
        // The mode is validated before the statement turns into an ingestion, so an invalid mode
        // leaves an unconfigured statement unconfigured.
        UTIL_ASSIGN_OR_RETURN(IngestBuilder * builder, ingest_builder());
        builder->mode = mode->mode;
        return {};
      }
      case StatementKey::TargetTable: {
        UTIL_ASSIGN_OR_RETURN(std::string text, ingest_text(key, std::move(value)));
        UTIL_ASSIGN_OR_RETURN(IngestBuilder * builder, ingest_builder());
        builder->target_table = std::move(text);
        return {};
      }
      case StatementKey::TargetCatalog: {
        UTIL_ASSIGN_OR_RETURN(std::string text, ingest_text(key, std::move(value)));
        // Only the driver's single catalog is accepted. Even so, the call still makes the
        // statement an ingestion, and it fails on a query statement.
        if (text != connection::kCatalogName) {
          return refuse(Status::InvalidArgument,
                        fmt::format("Ingest supported only to the \"{}\" catalog.",
                                    connection::kCatalogName));
        }
        // The one catalog there is: nothing to store.
        UTIL_TRY(ingest_builder());
        return {};
      }
      case StatementKey::TargetDbSchema: {
        UTIL_ASSIGN_OR_RETURN(std::string text, ingest_text(key, std::move(value)));
        UTIL_ASSIGN_OR_RETURN(IngestBuilder * builder, ingest_builder());
        builder->target_db_schema = std::move(text);
        return {};
      }
      // Recognised standard keys that the driver refuses whatever their value.
      case StatementKey::Temporary:
      case StatementKey::Incremental:
      case StatementKey::Progress:
      case StatementKey::MaxProgress:
        return standard_key_not_implemented(key);
    }
  }
  const std::string& name = *key.other();
  // The timeout is recognised only with an integer value. The same name given as a string falls
  // through to the unknown-option refusal.
  if (name == kQueryTimeoutKey && value.as_int() != nullptr) {
    const int64_t seconds = *value.as_int();
    // Zero passes; only negative values are refused.
    if (seconds < 0) {
      return refuse(Status::InvalidArgument,
                    fmt::format("Invalid value type for option '{}'. expected positive "
                                "number got {}",
                                kQueryTimeoutKey, seconds));
    }
    UTIL_ASSIGN_OR_RETURN(QueryBuilder * builder, query_builder());
    // The value is non-negative, so the cast keeps it: 30 is stored as 30.
    builder->options.query_timeout_secs = static_cast<uint64_t>(seconds);
    return {};
  }
  // The query id exists only to be read.
  if (name == kLastQueryIdKey) {
    return refuse(Status::InvalidArgument,
                  fmt::format("Option '{}' is read-only", kLastQueryIdKey));
  }
  return refuse(Status::InvalidArgument,
                fmt::format("Unknown option for statement: '{}'", name));
}

capi::Result<std::string> ZervStatement::get_option_string(
    const StatementOptionKey& key) {
  LOGGING_INFO(kTarget, "AdbcStatement::get_option_string",
               logging::debug_field("key", key));
  // The id comes from last_query_. execute_helper clears it before each new query and run_query
  // sets it once the server has started the query, so a failed start leaves nothing to read.
  if (key.other() != nullptr && *key.other() == kLastQueryIdKey) {
    std::optional<query_state::SharedQueryState> query = last_query();
    if (!query) {
      return refuse(Status::InvalidState,
                    fmt::format("Option {} is not available; execute a query first",
                                kLastQueryIdKey));
    }
    return query->query_id().to_string();
  }
  return refuse(Status::InvalidArgument,
                fmt::format("Unknown option for AdbcStatementGetOptionString: '{}'",
                            util::debug_string(key)));
}

capi::Result<int64_t> ZervStatement::get_option_int(const StatementOptionKey& key) {
  LOGGING_INFO(kTarget, "AdbcStatement::get_option_int",
               logging::debug_field("key", key));
  // Read back only from a query statement whose timeout was set; otherwise the call fails with
  // InvalidState rather than reporting a default.
  if (key.other() != nullptr && *key.other() == kQueryTimeoutKey) {
    const auto* query = std::get_if<QueryBuilder>(&state_);
    if (query == nullptr || !query->options.query_timeout_secs) {
      return refuse(Status::InvalidState,
                    fmt::format("Option {} is not set", kQueryTimeoutKey));
    }
    // Set from a non-negative signed value, so it fits.
    return static_cast<int64_t>(*query->options.query_timeout_secs);
  }
  return refuse(Status::InvalidArgument,
                fmt::format("Unknown option for AdbcStatementGetOptionInt: '{}'",
                            util::debug_string(key)));
}

capi::Result<std::vector<uint8_t>> ZervStatement::get_option_bytes(
    const StatementOptionKey& key) {
  LOGGING_INFO(kTarget, "AdbcStatement::get_option_bytes",
               logging::debug_field("key", key));
  // Bytes and double options are not offered for any key.
  return util::Err{capi::not_implemented("AdbcStatementGetOptionBytes")};
}

capi::Result<double> ZervStatement::get_option_double(const StatementOptionKey& key) {
  LOGGING_INFO(kTarget, "AdbcStatement::get_option_double",
               logging::debug_field("key", key));
  return util::Err{capi::not_implemented("AdbcStatementGetOptionDouble")};
}

// ---- binding ----------------------------------------------------------------

capi::Done ZervStatement::bind(capi::OwnedArray values, capi::OwnedSchema schema) {
  // The array and schema are the driver's now: both are released on every path.
  auto imported_schema = columnar::import_schema(schema.get());
  // An import failure reaches the host as INTERNAL with Arrow's text.
  if (!imported_schema.ok()) return util::Err{arrow_error(imported_schema.error())};
  auto batch = columnar::import_record_batch(values.get(), *imported_schema);
  if (!batch.ok()) return util::Err{arrow_error(batch.error())};
  // A single array is bound as a one-batch reader and then follows the same path as a bound
  // stream.
  return bind_reader(QueryResultsReader::from_single_batch(std::move(batch).value()));
}

capi::Done ZervStatement::bind_stream(capi::OwnedStream stream) {
  LOGGING_INFO(kTarget, "AdbcStatement::bind_stream");
  auto reader = columnar::import_stream(stream.get());
  // The imported reader goes through the same hook and state check as any other bound reader.
  if (!reader.ok()) return util::Err{arrow_error(reader.error())};
  return keep_bound_reader(std::move(reader).value());
}

capi::Done ZervStatement::bind_reader(
    std::unique_ptr<columnar::RecordBatchReader> reader) {
  LOGGING_INFO(kTarget, "AdbcStatement::bind_stream");
  return keep_bound_reader(std::move(reader));
}

capi::Done ZervStatement::keep_bound_reader(
    std::unique_ptr<columnar::RecordBatchReader> reader) {
  // The hook runs first, so that a refused bind has run it too.
  reader = bound_reader_hook_(std::move(reader));
  // Binding makes the statement an ingestion. On a query statement this fails, and the
  // already-wrapped reader is released with `reader`.
  UTIL_ASSIGN_OR_RETURN(IngestBuilder * builder, ingest_builder());
  // Replaces any data bound earlier.
  builder->bound_data = std::move(reader);
  return {};
}

// ---- calls the driver does not support ---------------------------------------

capi::Done ZervStatement::set_substrait_plan(std::vector<uint8_t>) {
  LOGGING_INFO(kTarget, "AdbcStatement::set_substrait_plan");
  // Substrait plans, prepared statements, partitions, schemas and parameter schemas are all
  // refused as not implemented.
  return util::Err{capi::not_implemented("AdbcStatementSetSubtraitPlan")};
}

capi::Done ZervStatement::prepare() {
  LOGGING_INFO(kTarget, "AdbcStatement::prepare");
  return util::Err{capi::not_implemented("AdbcStatementPrepare")};
}

capi::Result<capi::PartitionedResult> ZervStatement::execute_partitions() {
  LOGGING_INFO(kTarget, "AdbcStatement::execute_partitions");
  return util::Err{capi::not_implemented("AdbcStatementExecutePartitions")};
}

capi::Result<capi::OwnedSchema> ZervStatement::execute_schema() {
  LOGGING_INFO(kTarget, "AdbcStatement::execute_schema");
  return util::Err{capi::not_implemented("AdbcStatementExecuteSchema")};
}

capi::Result<capi::OwnedSchema> ZervStatement::get_parameter_schema() {
  LOGGING_INFO(kTarget, "AdbcStatement::get_parameter_schema");
  return util::Err{capi::not_implemented("AdbcStatementGetParameterSchema")};
}

// ---- execution --------------------------------------------------------------

capi::Result<capi::OwnedStream> ZervStatement::execute() {
  UTIL_ASSIGN_OR_RETURN(std::unique_ptr<QueryResultsReader> reader, execute_query());
  // The reader is handed to the host as a C stream.
  return query_results_reader::to_c_stream(std::move(reader));
}

capi::Result<std::unique_ptr<QueryResultsReader>> ZervStatement::execute_query() {
  LOGGING_INFO(kTarget, "AdbcStatement::execute", logging::debug_field("state", state_));
  // An ingestion statement is refused before the SQL text is checked, so its error names
  // ExecuteUpdate.
  if (std::holds_alternative<IngestBuilder>(state_)) {
    return refuse(Status::InvalidState,
                  "ingestion (and setting ingestion params) is supported only for "
                  "ExecuteUpdate");
  }
  const auto* query = std::get_if<QueryBuilder>(&state_);
  if (query == nullptr || !query->query) {
    return refuse(Status::InvalidState, "Execute must be called after setting sql query");
  }
  // The new operation becomes the one cancel reaches before the query starts. The helper's result,
  // success or failure, goes back through the operation's answer.
  const std::shared_ptr<operation::Operation> operation = begin_execution();
  return operation->answer(execute_helper(operation, *query));
}

namespace {

// The affected-row count of a blocking query's result: one batch of one row and
// one signed integer column; no batch means no count.
capi::Result<std::optional<int64_t>> blocking_row_count(QueryResultsReader& reader) {
  // Every batch is read before any shape check.
  auto batches = columnar::read_all(reader);
  if (!batches.ok()) return util::Err{arrow_error(batches.error())};
  constexpr std::string_view kPrefix =
      "Server returned unexpected number of batches for a blocking query. ";
  // No batch at all means the count is unknown, not zero.
  if (batches->empty()) return std::optional<int64_t>();
  if (batches->size() > 1) {
    return refuse(Status::Internal,
                  fmt::format("{}Expected exactly one batch, got multiple", kPrefix));
  }
  const columnar::RecordBatch& batch = batches->front();
  if (batch.num_columns() != 1) {
    return refuse(Status::Internal, fmt::format("{}Expected exactly one column, got {}",
                                                kPrefix, batch.num_columns()));
  }
  if (batch.num_rows() != 1) {
    return refuse(Status::Internal, fmt::format("{}Expected exactly one row, got {}",
                                                kPrefix, batch.num_rows()));
  }
  const columnar::ArrayData& column = *batch.column(0);
  // A null slot holds no count, whatever its value bytes happen to say.
  if (column.is_null(0)) {
    return refuse(Status::Internal,
                  "Server returned a null rows-affected count for a blocking query");
  }
  // An Int32 count is widened to int64. Any other type, unsigned included, is refused.
  switch (column.type->id()) {
    case columnar::TypeId::Int64:
      return std::optional<int64_t>(column.value<int64_t>(0));
    case columnar::TypeId::Int32:
      return std::optional<int64_t>(column.value<int32_t>(0));
    default:
      return refuse(
          Status::Internal,
          fmt::format("{}Expected int32/int64 column for rows affected", kPrefix));
  }
}

}  // namespace

capi::Result<std::optional<int64_t>> ZervStatement::execute_update() {
  LOGGING_INFO(kTarget, "AdbcStatement::execute_update",
               logging::debug_field("state", state_));
  // Unconfigured is refused first; then an ingestion goes to bulk_ingest and only a query needs
  // SQL text.
  if (std::holds_alternative<Unconfigured>(state_)) {
    return refuse(Status::InvalidState,
                  "ExecuteUpdate requires either ingestion options and bound data or "
                  "query string");
  }
  if (auto* ingest = std::get_if<IngestBuilder>(&state_)) {
    const std::shared_ptr<operation::Operation> operation = begin_execution();
    // The ingestion runs inside this statement's operation, using the connection's client
    // provider.
    return bulk_ingest::execute_update(*ingest, *operation, client_provider_);
  }
  const QueryBuilder& query = std::get<QueryBuilder>(state_);
  if (!query.query) {
    return refuse(Status::InvalidState, "Execute must be called after setting sql query");
  }
  const std::shared_ptr<operation::Operation> operation = begin_execution();
  auto reader = execute_helper(operation, query);
  // A failed start is answered through the operation like any other result.
  if (!reader.ok()) return operation->answer<std::optional<int64_t>>(util::Err{reader.error()});
  // A blocking result was already collected by open_reader, so its single batch holds the count.
  if (!(*reader)->is_streaming()) return operation->answer(blocking_row_count(**reader));
  // Reading to the end finishes the query normally; the rows are not wanted.
  while (true) {
    auto batch = (*reader)->next();
    if (!batch.ok()) {
      return operation->answer<std::optional<int64_t>>(
          util::Err{arrow_error(batch.error())});
    }
    if (!batch->has_value()) break;
  }
  // A streaming query reports -1, which ADBC uses for an unknown count.
  return operation->answer(error::Result<std::optional<int64_t>>(std::optional<int64_t>(-1)));
}

capi::Result<std::unique_ptr<QueryResultsReader>> ZervStatement::execute_helper(
    const std::shared_ptr<operation::Operation>& operation, QueryBuilder builder) {
  // The previous query is taken out under the lock and invalidated outside it. From here until the
  // new query starts, last_query_ stays empty; if invalidation fails, Internal is returned before
  // any client is asked for.
  std::optional<query_state::SharedQueryState> previous;
  {
    std::lock_guard lock(query_mutex_);
    previous = std::exchange(last_query_, std::nullopt);
  }
  if (previous) {
    LOGGING_DEBUG(kTarget, "New query invalidates previous.");
    auto invalidated = previous->invalidate();
    if (!invalidated.ok()) {
      return util::Err{error::from_source(Status::Internal, invalidated.error())};
    }
  }

  // Clients are gathered for every environment; start_query hands all of them to the start-query
  // client.
  auto clients = client_provider_.one_client_per_env();
  if (!clients.ok()) return util::Err{client::error::to_adbc_error(clients.error())};
  return run_query(operation, builder, std::move(clients).value());
}

std::shared_ptr<operation::Operation> ZervStatement::begin_execution() {
  // For a Manual connection the new handle shares the connection's transaction slot, and for Auto
  // it gets a fresh one. Replacing operation_ makes cancel reach the most recent execution.
  auto next = operation::Operation::create(transactions_.new_operation());
  std::lock_guard lock(query_mutex_);
  operation_ = next;
  return next;
}

capi::Result<std::unique_ptr<QueryResultsReader>> ZervStatement::run_query(
    const std::shared_ptr<operation::Operation>& operation, const QueryBuilder& builder,
    std::vector<client::zerv::Client> clients) {
  // Waits for, or starts, the operation's transaction. A failure returns before any query is sent.
  UTIL_ASSIGN_OR_RETURN(const protocol::TxId txid, operation->begin());

  LOGGING_SPAN(span, logging::Level::Info, kTarget, "query",
               logging::text_field("txid", txid.to_string()));
  UTIL_ASSIGN_OR_RETURN(
      auto started, start_query(*operation, txid, *builder.query, std::move(clients)));
  auto& [reply, client] = started;

  // The state is published as the last query, then attached to the operation, before the reader is
  // opened.
  query_state::SharedQueryState state(reply.status.query_id);
  {
    std::lock_guard lock(query_mutex_);
    last_query_ = state;
  }
  operation->attach_query(state);
  return open_reader(operation, std::move(state), std::move(client), std::move(reply),
                     builder.options);
}

capi::Result<
    std::pair<protocol::messages::query::StartQueryResponse, client::zerv::Client>>
ZervStatement::start_query(operation::Operation& operation, protocol::TxId txid,
                           const std::string& sql,
                           std::vector<client::zerv::Client> clients) {
  using Started =
      std::pair<protocol::messages::query::StartQueryResponse, client::zerv::Client>;
  // Session parameters are copied into each request, so later changes do not reach a query already
  // started.
  protocol::messages::query::StartQueryRequest request{
      .txid = txid, .query = sql, .session_parameters = session_parameters_};
  const auto start = std::chrono::steady_clock::now();
  // The start function gets its own copies of the clients and request. The second function turns a
  // reply that arrives after the host gave up into a background finish of that query.
  auto started = operation.open<Started>(
      "query",
      [clients = std::move(clients), request] {
        return client::start_query_client::StartQueryClient(clients).start_query(request);
      },
      // A query started after the host gave up is finished as the host's cancel.
      [](const Started& late) {
        return std::vector{background_ends::finish_query(
            late.second,
            {late.first.status.query_id,
             protocol::messages::query::FinishQueryReason::CanceledByUser})};
      });
  // An empty result means the host gave up while waiting, and it is reported as the canceled
  // error.
  if (!started) return util::Err{operation::Operation::canceled_error()};
  if (!started->ok()) {
    const client::error::Error& error = started->error();
    capi::Result<Started> failed = util::Err{client::error::to_adbc_error(error)};
    // A failed start ends the operation as failed. The server's error says whether the transaction
    // is gone, and any error from the end is combined with the start error.
    failed = error::combine(
        std::move(failed),
        operation.end(operation::Operation::On::HostThread, /*failed=*/true,
                      /*transaction_gone=*/error.names_missing_transaction()));
    return error::context(std::move(failed),
                          "AdbcStatementExecute failed to start query");
  }
  LOGGING_DEBUG(
      kTarget, "Got StartQueryResponse",
      logging::text_field("query_perf_id", (*started)->first.status.query_id.to_string()),
      logging::debug_field("elapsed", std::chrono::steady_clock::now() - start));
  return std::move(*started).value();
}

capi::Result<std::unique_ptr<QueryResultsReader>> ZervStatement::open_reader(
    const std::shared_ptr<operation::Operation>& operation,
    query_state::SharedQueryState state, client::zerv::Client client,
    protocol::messages::query::StartQueryResponse reply,
    zerv_record_batch_reader::Options options) {
  // The blocking flag and id are read here, before the reply and state are moved into the reader.
  const bool blocking = reply.is_blocking;
  const protocol::messages::query::QueryId query_id = state.query_id();
  auto created = zerv_record_batch_reader::ZervRecordBatchReader::create(
      client, client_provider_, operation, std::move(state), std::move(reply), options,
      released_threads_);
  if (!created.ok()) {
    const auto& reader_error = created.error();
    capi::Result<std::unique_ptr<QueryResultsReader>> failed =
        util::Err{error::from_source(Status::Internal, reader_error)};
    // Once its keepalive thread has run, the reader has already finished the query
    // and ended the operation: telling the server twice would be wrong.
    if (!reader_error.query_finished()) {
      // Otherwise the query is finished as a client error and the operation is ended as failed,
      // their errors combined with the reader's.
      failed = error::combine(
          std::move(failed),
          operation->finish_query(
              operation::Operation::On::HostThread, client,
              {query_id, protocol::messages::query::FinishQueryReason::ClientError}));
      failed = error::combine(
          std::move(failed),
          operation->end(operation::Operation::On::HostThread, /*failed=*/true));
    }
    return error::context(std::move(failed), "Failed to execute statement");
  }
  std::unique_ptr<zerv_record_batch_reader::ZervRecordBatchReader> reader =
      std::move(created).value();
  // A streaming reader fetches batches from the server as the host reads.
  if (!blocking) return QueryResultsReader::streaming(std::move(reader));

  // A blocking query (DDL, DML) is drained at once; reading to the end finishes it.
  LOGGING_DEBUG(kTarget, "Server determines this is a blocking query");
  auto batches = columnar::read_all(*reader);
  if (!batches.ok()) return util::Err{arrow_error(batches.error())};
  // The collected batches are served from memory with the reader's schema.
  return QueryResultsReader::collected(reader->schema(), std::move(batches).value());
}

capi::Done ZervStatement::cancel() {
  LOGGING_INFO(kTarget, "AdbcStatement::cancel");
  // The operation is copied under the lock, and cancel runs outside it.
  const std::shared_ptr<operation::Operation> operation = [&] {
    std::lock_guard lock(query_mutex_);
    return operation_;
  }();
  // A statement that has never executed has nothing to cancel.
  if (!operation) return refuse(Status::InvalidState, "No query to cancel");
  auto canceled = operation->cancel();
  if (!canceled.ok()) {
    return refuse(Status::Internal, "Failed to mark query state to canceled: " +
                                        canceled.error().to_string());
  }
  return {};
}

}  // namespace adbc::statement
