/*
 * Answers the connection's metadata calls by asking the server through a single-endpoint client
 * and packing the answers into record batches, each returned as a one-batch stream. GetObjects
 * goes down from the catalog to its schemas, their tables and the tables' columns, and stops at
 * the requested depth; the column step reuses get_table_schema_internal. Server requests run
 * inside the connection's transaction manager, which hands each lambda the txid to send. Only the
 * one catalog name is accepted, every table reports the same table type, and GetInfo answers with
 * an empty batch whatever codes are asked for.
 */
#include "src/adbc/metadata.h"

#include <fmt/format.h>

#include <algorithm>

#include "columnar/builder.h"
#include "columnar/c_data.h"
#include "logging/log.h"
#include "src/adbc/arrow_records.h"
#include "src/adbc/client_error.h"
#include "src/adbc/connection.h"
#include "src/adbc/utils.h"

namespace adbc::metadata {

namespace {

constexpr std::string_view kTarget = LOGGING_TARGET("adbc::connection");

using adbc::error::AdbcError;
using adbc::error::Status;
using capi::ObjectDepth;
using columnar::field;
using object_builders::Catalog;
using object_builders::Column;
using object_builders::Schema;
using object_builders::Table;

// Builds a refusal made here, before any server request or instead of one, with the caller's
// status.
util::Err<AdbcError> refuse(Status status, std::string message) {
  return util::Err{AdbcError::make(status, std::move(message))};
}

// The status comes from the client error's own ADBC conversion, not from this file.
util::Err<AdbcError> client_failure(const client::error::Error& error) {
  return util::Err{client::error::to_adbc_error(error)};
}

// The server's answer that a schema (or its bucket) does not exist. Other error
// replies (throttling, access, internal faults) are failures, not an empty
// catalog.
bool is_not_found(const client::error::Error& error) {
  const auto* reply = error.server_error();
  // Failures with no server reply, such as transport errors, are never taken as not-found.
  if (reply == nullptr) return false;
  if (reply->error_code.is_no_such_key()) return true;
  const std::string* code = reply->error_code.other_code();
  // The error is not-found either for the known no-such-key code or for the raw code
  // "NoSuchBucket"; the comparison is exact.
  return code != nullptr && *code == "NoSuchBucket";
}

// The catalog must be given and be exactly ours; the message shows the argument
// in its debug form (None, or Some("...")).
adbc::error::Result<void> check_catalog(const std::optional<std::string>& catalog) {
  // An absent catalog is refused just like a different name; the comparison is exact and
  // case-sensitive.
  if (catalog && *catalog == connection::kCatalogName) return {};
  return refuse(Status::InvalidArgument,
                connection::unknown_catalog_message(util::debug_string(catalog)));
}

AdbcError invalid_pattern(const std::optional<std::string>& pattern,
                          const connection::InvalidPatternError& error) {
  // The message reads "Invalid 'like' pattern: Some(\"x%\")", followed by the indented pattern
  // error on the next line.
  return AdbcError::make(
      Status::InvalidArgument,
      adbc::error::with_context(
          fmt::format("Invalid 'like' pattern: {}", util::debug_string(pattern)),
          adbc::error::format_error(error)));
}

// Every table of the server has the one type: a table_type filter either lets
// them all through (no filter, or one that lists it) or none.
bool accepts_our_table_type(const std::optional<std::vector<std::string>>& table_types) {
  // An empty filter list lets nothing through, because std::find finds nothing in it; a filter of
  // {"VIEW"} does the same.
  return !table_types || std::find(table_types->begin(), table_types->end(),
                                   kTableType) != table_types->end();
}

util::DebugRaw depth_debug(ObjectDepth depth) {
  switch (depth) {
    case ObjectDepth::All:
      return {"All"};
    case ObjectDepth::Catalogs:
      return {"Catalogs"};
    case ObjectDepth::DbSchemas:
      return {"DbSchemas"};
    case ObjectDepth::Tables:
      return {"Tables"};
  }
  // This is reached only for a value outside the enumerators, and it only shapes log output.
  return {"All"};
}

// The one row of GetTableTypes.
struct TableTypeRow {
  std::string table_type;

  static constexpr std::string_view kName = "TableTypeRow";
  static std::vector<columnar::FieldPtr> fields() {
    // One non-nullable text column, so the single row below must always carry a value.
    return {field("table_type", columnar::utf8(), false)};
  }
  template <class V>
  static void visit(const TableTypeRow& r, V&& v) {
    v("table_type", r.table_type);
  }
};

// A batch of `schema` without rows.
adbc::error::Result<columnar::RecordBatch> empty_batch(
    const columnar::SchemaPtr& schema) {
  // The builder is finished with nothing appended, which gives a zero-length struct array that is
  // then wrapped as a batch of `schema`.
  auto builder = columnar::make_builder(columnar::struct_(schema->fields()));
  if (!builder.ok()) return util::Err{arrow_records::arrow_error(builder.error())};
  auto array = (*builder)->finish();
  if (!array.ok()) return util::Err{arrow_records::arrow_error(array.error())};
  return arrow_records::batch_from_struct_array(*array, schema,
                                                "Failed to build an empty result");
}

}  // namespace

columnar::SchemaPtr get_info_schema() {
  using namespace columnar;
  // The union's type codes 0 to 5 follow the order of its six members.
  TypePtr info_value = dense_union(
      {
          field("string_value", utf8()),
          field("bool_value", boolean()),
          field("int64_value", int64()),
          field("int32_bitmask", int32()),
          field("string_list", list(utf8())),
          field("int32_to_int32_list_map", map(int32(), list(int32()))),
      },
      {0, 1, 2, 3, 4, 5});
  return schema({field("info_name", uint32(), false), field("info_value", info_value)});
}

columnar::SchemaPtr get_table_types_schema() {
  return columnar::schema(TableTypeRow::fields());
}

// ---- GetObjects ----

adbc::error::Result<std::vector<std::string>> get_db_schemas(
    const client::zerv::Client& client, protocol::TxId txid,
    const std::optional<std::string>& db_schema,
    const std::optional<std::string>& default_bucket) {
  using Kind = utils::ExactFilterMatch::Kind;
  if (db_schema) {
    // A given schema filter must be one exact name; wildcard and escape forms are refused here
    // before any request is sent.
    utils::ExactFilterMatch match = utils::get_exact_match_from_exact_filter(db_schema);
    switch (match.kind) {
      case Kind::NotExact:
        return refuse(Status::NotImplemented,
                      "Property 'db_schema' supports only exact-match filtering but got "
                      "other filter: " +
                          match.text);
      case Kind::UnsupportedEscaping:
        return refuse(Status::InvalidArgument,
                      fmt::format("Filter for property 'db_schema' contains unsupported "
                                  "escaping: '{}'",
                                  match.text));
      case Kind::Exact:
        break;
    }
    // The listing serves only as an existence check. Its contents are thrown away, and on success
    // the answer is just the filter's name.
    auto listed = client.list_schemas(txid, match.text, std::nullopt);
    if (listed.ok()) return std::vector<std::string>{std::move(match.text)};
    // A schema or bucket that does not exist gives an empty list, so GetObjects returns a catalog
    // with no schemas instead of failing.
    if (is_not_found(listed.error())) return std::vector<std::string>{};
    return client_failure(listed.error());
  }
  // Without a schema filter, the default bucket is the only place left to list.
  if (!default_bucket) {
    return refuse(Status::InvalidArgument,
                  "Catalog or schema must be specified or default bucket must be "
                  "configured");
  }
  // All schemas under the prefix bucket + "/" are listed, for example "data/" for bucket "data",
  // and the server's names are returned as they come.
  auto listed = client.list_schemas(txid, *default_bucket + "/", std::nullopt);
  if (!listed.ok()) return client_failure(listed.error());
  return std::move(listed).value();
}

adbc::error::Result<std::vector<Table>> get_tables(
    const client::zerv::Client& client, protocol::TxId txid, ObjectDepth depth,
    const std::string& schema_name, const std::optional<std::string>& table_name,
    const std::optional<std::string>& column_name) {
  // Every table name is fetched first, and the name pattern is then applied on the client side.
  auto names = client.list_tables(txid, schema_name);
  if (!names.ok()) return client_failure(names.error());
  const connection::PatternPredicate accepts =
      connection::matches_pattern_pred(table_name);
  std::vector<Table> tables;
  for (std::string& name : *names) {
    auto accepted = accepts(name);
    // A bad pattern is only found when the first name is tested, so a schema with no tables
    // returns success even for an invalid pattern.
    if (!accepted.ok()) return util::Err{invalid_pattern(table_name, accepted.error())};
    if (!*accepted) continue;
    Table table;
    table.table_name = std::move(name);
    table.table_type = kTableType;
    // At Tables depth, table_columns keeps its default; at deeper depths, each accepted table
    // costs one more column-listing request.
    if (depth != ObjectDepth::Tables) {
      UTIL_ASSIGN_OR_RETURN(
          table.table_columns,
          get_columns(client, txid, schema_name, table.table_name, column_name));
    }
    tables.push_back(std::move(table));
  }
  return tables;
}

adbc::error::Result<std::vector<Column>> get_columns(
    const client::zerv::Client& client, protocol::TxId txid,
    const std::string& schema_name, const std::string& table_name,
    const std::optional<std::string>& column_name) {
  // The catalog is passed as our own name so that the catalog check inside always passes here.
  UTIL_ASSIGN_OR_RETURN(
      columnar::SchemaPtr schema,
      get_table_schema_internal(client, txid, std::string(connection::kCatalogName),
                                schema_name, table_name));
  const connection::PatternPredicate accepts =
      connection::matches_pattern_pred(column_name);
  std::vector<Column> columns;
  for (const columnar::FieldPtr& field : schema->fields()) {
    auto accepted = accepts(field->name());
    if (!accepted.ok()) return util::Err{invalid_pattern(column_name, accepted.error())};
    // Columns keep the order of the table's schema fields.
    if (*accepted) columns.push_back(connection::field_to_column(*field));
  }
  return columns;
}

adbc::error::Result<Catalog> get_catalog(
    const client::zerv::Client& client, protocol::TxId txid,
    const capi::GetObjectsRequest& request,
    const std::optional<std::string>& default_bucket) {
  // At Catalogs depth this stays empty, so the catalog carries no schema list at all instead of an
  // empty one.
  std::optional<std::vector<Schema>> schemas;
  if (request.depth != ObjectDepth::Catalogs) {
    LOGGING_INFO(kTarget, "get_db_schemas", logging::debug_field("txid", txid),
                 logging::debug_field("depth", depth_debug(request.depth)),
                 logging::debug_field("db_schema_pattern", request.db_schema),
                 logging::debug_field("table_name_pattern", request.table_name),
                 logging::debug_field("table_type_pattern", request.table_types),
                 logging::debug_field("column_name_pattern", request.column_name));
    UTIL_ASSIGN_OR_RETURN(
        std::vector<std::string> names,
        get_db_schemas(client, txid, request.db_schema, default_bucket));
    // Set before the loop, so that a request which finds no schemas gives an empty list rather
    // than an absent one.
    schemas.emplace();
    for (std::string& name : names) {
      Schema schema;
      schema.db_schema_name = name;
      // At DbSchemas depth, db_schema_tables is left unset.
      if (request.depth != ObjectDepth::DbSchemas) {
        if (accepts_our_table_type(request.table_types)) {
          UTIL_ASSIGN_OR_RETURN(schema.db_schema_tables,
                                get_tables(client, txid, request.depth, name,
                                           request.table_name, request.column_name));
        } else {
          schema.db_schema_tables.emplace();  // nothing to list, nothing sent
        }
      }
      schemas->push_back(std::move(schema));
    }
  }
  LOGGING_ERROR(kTarget, "schemas", logging::debug_field("catalog_db_schemas", schemas));
  return Catalog{.catalog_name = std::string(connection::kCatalogName),
                 .catalog_db_schemas = std::move(schemas)};
}

capi::Result<capi::OwnedStream> get_objects(connection::ZervConnection& connection,
                                            capi::GetObjectsRequest request) {
  LOGGING_SPAN(span, logging::Level::Trace, kTarget, "get_objects",
               logging::debug_field("self", connection),
               logging::debug_field("depth", depth_debug(request.depth)),
               logging::debug_field("catalog", request.catalog),
               logging::debug_field("db_schema", request.db_schema),
               logging::debug_field("table_name", request.table_name),
               logging::debug_field("table_type", request.table_types),
               logging::debug_field("column_name", request.column_name));
  LOGGING_INFO(kTarget, "AdbcConnection::get_objects",
               logging::debug_field("depth", depth_debug(request.depth)),
               logging::debug_field("catalog", request.catalog),
               logging::debug_field("db_schema", request.db_schema),
               logging::debug_field("table_name", request.table_name),
               logging::debug_field("table_type", request.table_types),
               logging::debug_field("column_name", request.column_name));
  // This runs before the catalog check, so it happens even for a refused request.
  connection.mark_used();
  // The catalog is checked before a client is obtained or any request is sent.
  UTIL_TRY(check_catalog(request.catalog));
  auto api_client = connection.client_provider().single_endpoint_client();
  if (!api_client.ok()) return client_failure(api_client.error());
  UTIL_ASSIGN_OR_RETURN(Catalog catalog,
                        connection.tx().execute_with_single_use_transaction_if_needed(
                            [&](protocol::TxId txid) {
                              return get_catalog(*api_client, txid, request,
                                                 connection.default_bucket());
                            }));
  LOGGING_ERROR(kTarget, "", logging::debug_field("catalog", catalog));
  // The result is a single row: our one catalog, holding everything gathered below it.
  UTIL_ASSIGN_OR_RETURN(
      columnar::RecordBatch batch,
      arrow_records::records_batch(std::vector<Catalog>{std::move(catalog)},
                                   Catalog::arrow_schema(),
                                   "Failed to take struct array out of 'get_objects' "
                                   "data, this is probably a bug with the objects "
                                   "representation"));
  return arrow_records::single_batch_stream(std::move(batch));
}

// ---- GetTableSchema ----

adbc::error::Result<columnar::SchemaPtr> get_table_schema_internal(
    const client::zerv::Client& client, protocol::TxId txid,
    const std::optional<std::string>& catalog,
    const std::optional<std::string>& db_schema, const std::string& table_name) {
  // This check also runs on the GetTableSchema path, where it comes only after a client was
  // obtained and the transaction helper was entered.
  UTIL_TRY(check_catalog(catalog));
  if (!db_schema) return refuse(Status::InvalidArgument, "Schema is not specified");
  // The column listing is addressed as "<schema>/<table>", for example "sales/orders".
  auto schema = client.list_columns(txid, *db_schema + "/" + table_name);
  if (!schema.ok()) return client_failure(schema.error());
  return std::move(schema).value();
}

capi::Result<capi::OwnedSchema> get_table_schema(connection::ZervConnection& connection,
                                                 std::optional<std::string> catalog,
                                                 std::optional<std::string> db_schema,
                                                 std::string table_name) {
  LOGGING_SPAN(span, logging::Level::Trace, kTarget, "get_table_schema",
               logging::debug_field("self", connection),
               logging::debug_field("catalog", catalog),
               logging::debug_field("schema", db_schema),
               logging::debug_field("table_name", table_name));
  LOGGING_INFO(kTarget, "AdbcConnection::get_table_schema",
               logging::debug_field("catalog", catalog),
               logging::debug_field("schema", db_schema),
               logging::debug_field("table_name", table_name));
  connection.mark_used();
  auto api_client = connection.client_provider().single_endpoint_client();
  if (!api_client.ok()) return client_failure(api_client.error());
  UTIL_ASSIGN_OR_RETURN(columnar::SchemaPtr schema,
                        connection.tx().execute_with_single_use_transaction_if_needed(
                            [&](protocol::TxId txid) {
                              return get_table_schema_internal(*api_client, txid, catalog,
                                                               db_schema, table_name);
                            }));
  // Zero-initialised so that export_schema starts from an empty structure; the filled structure is
  // then wrapped for the host.
  ArrowSchema raw{};
  auto exported = columnar::export_schema(*schema, &raw);
  if (!exported.ok()) return util::Err{arrow_records::arrow_error(exported.error())};
  return capi::OwnedSchema(&raw);
}

// ---- GetInfo, GetTableTypes ----

capi::Result<capi::OwnedStream> get_info(const connection::ZervConnection& connection,
                                         std::optional<std::vector<uint32_t>> codes) {
  LOGGING_SPAN(span, logging::Level::Trace, kTarget, "get_info",
               logging::debug_field("self", connection),
               logging::debug_field("codes", codes));
  LOGGING_INFO(kTarget, "AdbcConnection::get_info", logging::debug_field("codes", codes));
  // The requested codes are logged and nothing more is done with them: the answer is always the
  // schema with no rows.
  UTIL_ASSIGN_OR_RETURN(columnar::RecordBatch batch, empty_batch(get_info_schema()));
  return arrow_records::single_batch_stream(std::move(batch));
}

capi::Result<capi::OwnedStream> get_table_types(
    const connection::ZervConnection& connection) {
  LOGGING_SPAN(span, logging::Level::Trace, kTarget, "get_table_types",
               logging::debug_field("self", connection));
  LOGGING_INFO(kTarget, "AdbcConnection::get_table_types");
  // Exactly one row, the single table type that every table reports.
  UTIL_ASSIGN_OR_RETURN(
      columnar::RecordBatch batch,
      arrow_records::records_batch(
          std::vector<TableTypeRow>{{std::string(kTableType)}}, get_table_types_schema(),
          "Failed to take struct array out of 'get_table_types' data"));
  return arrow_records::single_batch_stream(std::move(batch));
}

}  // namespace adbc::metadata
