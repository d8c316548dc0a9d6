/*
 * Carries out a bulk ingestion. execute_update checks the builder's target table and bound data,
 * takes the data out of the builder and runs execute_ingestion inside the operation's transaction.
 * execute_ingestion asks whether the table exists, lets prepare_for choose between creating,
 * dropping then creating, or just sending, then streams every batch to the server while summing
 * the rows. Client and Arrow failures become AdbcError on the way out.
 */
#include "src/adbc/bulk_ingest.h"

#include <string>
#include <type_traits>
#include <utility>

#include "columnar/ipc/writer.h"
#include "logging/log.h"
#include "protocol/src/messages/table_ddl.h"
#include "src/adbc/client_error.h"
#include "src/ingest.h"

namespace adbc::bulk_ingest {

namespace {

// The ingestion is part of the statement's update, so its events are the
// statement's.
constexpr std::string_view kTarget = LOGGING_TARGET("adbc::statement");

using error::AdbcError;
using error::Status;
using protocol::messages::table_ddl::CreateTableRequest;
using protocol::messages::table_ddl::DropTableRequest;

util::Err<AdbcError> refuse(Status status, std::string message) {
  return util::Err{AdbcError::make(status, std::move(message))};
}

// Arrow failures reach the host as INTERNAL with the error's text.
util::Err<AdbcError> arrow_failure(const columnar::Error& e) {
  return refuse(Status::Internal, e.to_string());
}

// Converts a client result into an ADBC result; the void case needs its own branch because there
// is no value to move.
template <class T>
error::Result<T> from_client(client::error::Result<T> result) {
  if (!result.ok()) return util::Err{client::error::to_adbc_error(result.error())};
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(result).value();
  }
}

// Strips trailing newlines so the schema ends at its last field: "a: int64\n" becomes "a: int64".
std::string schema_text(const columnar::Schema& schema) {
  std::string text = schema.to_string();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

error::Result<void> create_table(const client::zerv::Client& client, protocol::TxId txid,
                                 const protocol::TableRef& table,
                                 const columnar::Schema& schema) {
  // Building the request can fail on the Arrow side, which is reported as INTERNAL before anything
  // is sent.
  auto request = CreateTableRequest::create(txid, table, schema);
  if (!request.ok()) return arrow_failure(request.error());
  return from_client(client.create_table(*request));
}

// The bound data reaches the server as Arrow IPC streams. A column the IPC writer
// has no layout for would fail only at its first batch, after the table was
// created or replaced: it is refused before anything is sent.
error::Result<void> check_writable(const columnar::Schema& schema) {
  for (const columnar::FieldPtr& field : schema.fields()) {
    const columnar::DataType* unwritable =
        columnar::ipc::find_unwritable_type(*field->type());
    if (unwritable == nullptr) continue;
    // The message names both the column's type and the type the writer lacks, since
    // find_unwritable_type returns its own type pointer.
    return refuse(Status::NotImplemented,
                  "Ingestion of column '" + field->name() + "' of type " +
                      field->type()->to_string() + " is not supported: " +
                      unwritable->to_string() + " data cannot be sent to the server");
  }
  return {};
}

// What to do with the table before sending, by mode and whether it exists.
enum class Preparation { Create, ReplaceThenCreate, Send };

// Create fails if the table exists, Append fails if it is missing, Replace drops an existing table
// before creating it, and CreateAppend creates it only when missing.
error::Result<Preparation> prepare_for(IngestMode mode, bool exists,
                                       const protocol::TableRef& table) {
  switch (mode) {
    case IngestMode::Create:
      if (exists) {
        return refuse(Status::InvalidState,
                      "Table " + table.to_string() + " already exists");
      }
      return Preparation::Create;
    case IngestMode::Append:
      if (!exists) {
        return refuse(Status::InvalidState,
                      "Table " + table.to_string() + " does not exist");
      }
      return Preparation::Send;
    case IngestMode::Replace:
      return exists ? Preparation::ReplaceThenCreate : Preparation::Create;
    case IngestMode::CreateAppend:
      return exists ? Preparation::Send : Preparation::Create;
  }
  // Reached only for a mode value outside the enumerators.
  return Preparation::Send;
}

// Sends every batch of `data`; the total number of rows sent.
error::Result<int64_t> send_all(const client::zerv::Client& client, protocol::TxId txid,
                                const protocol::TableRef& table,
                                columnar::RecordBatchReader& data) {
  // `total` is captured by reference and grows as each batch is read, so it counts rows pulled
  // from the reader; batches of 3 and 5 rows give 8. A failure from send_batches is returned
  // instead.
  int64_t total = 0;
  const ingest::BatchSource source =
      [&]() -> error::Result<std::optional<columnar::RecordBatch>> {
    auto batch = data.next();
    if (!batch.ok()) return arrow_failure(batch.error());
    // A batch's row count is already a signed 64-bit number; only the sum can
    // overflow.
    if (batch->has_value() &&
        __builtin_add_overflow(total, (*batch)->num_rows(), &total)) {
      return refuse(Status::Internal, "Total rows exceeded i64 capacity");
    }
    return std::move(batch).value();
  };
  UTIL_TRY(ingest::send_batches(client, txid, table, source));
  return total;
}

}  // namespace

void debug_fmt(util::DebugWriter& w, const ReadyIngestion& r) {
  w.record("ReadyIngestion")
      .field("table_ref", r.table_ref)
      .field("mode", r.mode)
      .field("data_schema", util::DebugRaw{r.data ? schema_text(*r.data->schema())
                                                  : std::string("null")})
      .finish();
}

error::Result<std::optional<int64_t>> execute_update(
    statement::IngestBuilder& builder, operation::Operation& operation,
    const client::provider::ClientProvider& provider) {
  // Both the schema and the table name must be set; neither is filled in from a default.
  if (!builder.target_db_schema || !builder.target_table) {
    return refuse(Status::InvalidState,
                  "Ingest requires fully qualified table. got schema: " +
                      util::debug_string(builder.target_db_schema) +
                      ", table: " + util::debug_string(builder.target_table));
  }
  // The bound data is moved out and the builder's pointer cleared, so this call consumes it even
  // when it fails later: executing again without rebinding gets "Ingestion requires bound data".
  std::unique_ptr<columnar::RecordBatchReader> data = std::move(builder.bound_data);
  builder.bound_data = nullptr;
  if (!data) return refuse(Status::InvalidState, "Ingestion requires bound data");
  UTIL_TRY(check_writable(*data->schema()));

  // An unset mode defaults to Create, which fails if the table exists.
  ReadyIngestion ingestion{
      protocol::TableRef{*builder.target_db_schema, *builder.target_table},
      builder.mode.value_or(IngestMode::Create), std::move(data)};
  UTIL_ASSIGN_OR_RETURN(const client::zerv::Client client,
                        from_client(provider.single_endpoint_client()));
  // operation.run supplies the transaction id; the lambda is mutable so that `ingestion` can be
  // moved into execute_ingestion.
  UTIL_ASSIGN_OR_RETURN(
      const int64_t rows,
      operation.run([&client, ingestion = std::move(ingestion)](protocol::TxId txid) mutable {
        return execute_ingestion(client, txid, std::move(ingestion));
      }));
  return std::optional<int64_t>(rows);
}

error::Result<int64_t> execute_ingestion(const client::zerv::Client& client,
                                         protocol::TxId txid, ReadyIngestion ingestion) {
  LOGGING_DEBUG(kTarget, "Executing Ingestion",
                logging::debug_field("ingestion", ingestion));
  const protocol::TableRef& table = ingestion.table_ref;
  columnar::RecordBatchReader& data = *ingestion.data;

  // The existence check, the drop, the create and the send all run under the same txid.
  UTIL_ASSIGN_OR_RETURN(const bool exists, from_client(client.table_exists(txid, table)));
  UTIL_ASSIGN_OR_RETURN(const Preparation preparation,
                        prepare_for(ingestion.mode, exists, table));
  if (preparation == Preparation::ReplaceThenCreate) {
    UTIL_TRY(from_client(client.drop_table(DropTableRequest{txid, table})));
  }
  // Create and ReplaceThenCreate both create the table from the bound data's schema.
  if (preparation != Preparation::Send) {
    UTIL_TRY(create_table(client, txid, table, *data.schema()));
  }
  return send_all(client, txid, table, data);
}

}  // namespace adbc::bulk_ingest
