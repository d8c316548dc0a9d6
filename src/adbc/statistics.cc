/*
 * Builds the results of ADBC GetStatistics and GetStatisticNames. get_statistics checks the
 * required catalog, schema and table names, then fetches the table's TableStats from the server
 * with a rotating client under the connection's transaction manager. table_statistics_batch turns
 * those stats into Statistic rows, nests them under one schema in one catalog, and arrow_records
 * serializes them into a single-batch stream. get_statistic_names builds its batch from
 * CUSTOM_STATISTIC_NAMES alone. Each fields() list gives the Arrow columns in the same order as
 * the matching record's visit function in the header.
 */
#include "src/adbc/statistics.h"

#include "logging/log.h"
#include "src/adbc/client_error.h"
#include "src/adbc/connection.h"

namespace adbc::statistics {

namespace {

constexpr std::string_view kTarget = LOGGING_TARGET("adbc::connection");
constexpr std::string_view kNotStructMessage =
    "Failed to take struct array out of statistics data, this is probably a bug";

using adbc::error::AdbcError;
using adbc::error::Status;
using arrow_records::data_type;
using arrow_records::item_list;
using columnar::field;
using protocol::messages::table_stats::TableStats;

// Wraps a status and message as an error value, so each validation failure is a single early
// return.
util::Err<AdbcError> refuse(Status status, std::string message) {
  return util::Err{AdbcError::make(status, std::move(message))};
}

// Every row is table-level, with a null column_name, and marked approximate, so the `approximate`
// argument never changes the result.
Statistic table_statistic(const std::string& table_name, int16_t key,
                          StatisticValue value) {
  return Statistic{.table_name = table_name,
                   .column_name = std::nullopt,
                   .statistic_key = key,
                   .statistic_value = std::move(value),
                   .statistic_is_approximate = true};
}

}  // namespace

// The union type codes 0 to 3 follow the order of the alternatives in StatisticValue's variant:
// int64, uint64, float64, then binary for std::string.
columnar::TypePtr StatisticValue::data_type() {
  return columnar::dense_union({field("int64", columnar::int64(), false),
                                field("uint64", columnar::uint64(), false),
                                field("float64", columnar::float64(), false),
                                field("binary", columnar::binary(), false)},
                               {0, 1, 2, 3});
}

void debug_fmt(util::DebugWriter& w, const StatisticValue& v) {
  // Indexed by the variant's index(), so this order must match the variant's alternatives.
  static constexpr std::string_view kMembers[] = {"Int64", "UInt64", "Float64", "Binary"};
  std::visit(
      [&](const auto& value) {
        w.tuple(kMembers[v.value.index()]).value(value).finish();
      },
      v.value);
}

columnar::Status append_value(columnar::ArrayBuilder& b, const StatisticValue& v) {
  return arrow_records::append_value(b, v.value);
}

std::vector<FieldPtr> Statistic::fields() {
  return {
      field("table_name", columnar::utf8(), false),
      field("column_name", columnar::utf8(), true),
      field("statistic_key", columnar::int16(), false),
      field("statistic_value", StatisticValue::data_type(), false),
      field("statistic_is_approximate", columnar::boolean(), false),
  };
}

std::vector<FieldPtr> StatisticsDbSchema::fields() {
  return {
      field("db_schema_name", columnar::utf8(), true),
      field("db_schema_statistics", item_list(data_type<Statistic>()), false),
  };
}

std::vector<FieldPtr> StatisticsCatalog::fields() {
  return {
      field("catalog_name", columnar::utf8(), true),
      field("catalog_db_schemas", item_list(data_type<StatisticsDbSchema>()), false),
  };
}

columnar::SchemaPtr StatisticsCatalog::arrow_schema() {
  return columnar::schema(fields());
}

std::vector<FieldPtr> StatisticName::fields() {
  return {
      field("statistic_name", columnar::utf8(), false),
      field("statistic_key", columnar::int16(), false),
  };
}

columnar::SchemaPtr StatisticName::arrow_schema() { return columnar::schema(fields()); }

adbc::error::Result<columnar::RecordBatch> record_batch_from_struct_array(
    const columnar::ArrayDataPtr& array, columnar::SchemaPtr schema) {
  return arrow_records::batch_from_struct_array(array, std::move(schema),
                                                kNotStructMessage);
}

adbc::error::Result<columnar::RecordBatch> table_statistics_batch(
    const std::string& catalog_name, const std::string& schema_name,
    const std::string& table_name, const TableStats& stats) {
  // The keys repeat those in CUSTOM_STATISTIC_NAMES, and each value's union member follows the C++
  // type of its TableStats field. The boolean becomes an int64, so is_external_rowid_alloc == true
  // gives the row {1027, Int64(1)}.
  std::vector<Statistic> rows = {
      table_statistic(table_name, kRowCountKey, {stats.num_rows}),
      table_statistic(table_name, 1024, {stats.size_in_bytes}),
      table_statistic(table_name, 1025, {stats.write_amplification}),
      table_statistic(table_name, 1026, {stats.acummulative_row_inserition_count}),
      table_statistic(table_name, 1027, {int64_t{stats.is_external_rowid_alloc ? 1 : 0}}),
  };
  // Sorting and partitioning rows appear only when the server sent that info, so a table has
  // between 5 and 8 rows. Key 10001 holds 1 for a negative score: a score of -3 gives {10000, -3}
  // and {10001, 1}, and a score of 5 gives {10001, 0}.
  if (stats.sorting_info) {
    const int64_t score = stats.sorting_info->sorting_score;
    rows.push_back(table_statistic(table_name, 10000, {score}));
    rows.push_back(table_statistic(table_name, 10001, {int64_t{score < 0 ? 1 : 0}}));
  }
  if (stats.partitioning_info) {
    rows.push_back(
        table_statistic(table_name, 11000, {stats.partitioning_info->num_partitions}));
  }
  // One catalog holding one schema that holds every row, so the batch always has exactly one row.
  std::vector<StatisticsCatalog> catalogs = {StatisticsCatalog{
      .catalog_name = catalog_name,
      .catalog_db_schemas = {StatisticsDbSchema{.db_schema_name = schema_name,
                                                .db_schema_statistics = std::move(rows)}},
  }};
  return arrow_records::records_batch(catalogs, StatisticsCatalog::arrow_schema(),
                                      kNotStructMessage);
}

adbc::error::Result<columnar::RecordBatch> statistic_names_batch() {
  std::vector<StatisticName> names;
  // Names are listed in the table's order, paired with the same keys table_statistics_batch uses.
  for (const auto& [key, name] : CUSTOM_STATISTIC_NAMES) {
    names.push_back(StatisticName{std::string(name), key});
  }
  return arrow_records::records_batch(names, StatisticName::arrow_schema(),
                                      kNotStructMessage);
}

capi::Result<capi::OwnedStream> get_statistics(connection::ZervConnection& connection,
                                               std::optional<std::string> catalog,
                                               std::optional<std::string> db_schema,
                                               std::optional<std::string> table_name,
                                               bool approximate) {
  LOGGING_INFO(kTarget, "AdbcConnection::get_statistics",
               logging::debug_field("catalog", catalog),
               logging::debug_field("db_schema", db_schema),
               logging::debug_field("table_name", table_name),
               logging::debug_field("approximate", approximate));
  // The three names are checked in this order, so a call missing both catalog and table reports
  // only the catalog.
  if (!catalog) {
    return refuse(Status::InvalidArgument,
                  "catalog is required for AdbcConnectionGetStatistics");
  }
  if (!db_schema) {
    return refuse(Status::InvalidArgument,
                  "db_schema is required for AdbcConnectionGetStatistics");
  }
  if (!table_name) {
    return refuse(Status::InvalidArgument,
                  "table_name is required for AdbcConnectionGetStatistics");
  }
  // Only the connection's single catalog name is accepted. Any other name is refused before the
  // server is contacted.
  if (*catalog != connection::kCatalogName) {
    return refuse(Status::InvalidArgument, connection::unknown_catalog_message(*catalog));
  }
  connection.mark_used();
  // Names, not patterns: sent as given.
  protocol::TableRef table{*db_schema, *table_name};
  // A failure to get a client is converted to an AdbcError and returned without running any
  // transaction.
  auto api_client = connection.client_provider().rotating_client();
  if (!api_client.ok()) {
    return util::Err{client::error::to_adbc_error(api_client.error())};
  }
  // The lambda receives the transaction id from the connection's manager. A client error is
  // converted to an AdbcError inside the lambda and comes back out of get_statistics through
  // UTIL_ASSIGN_OR_RETURN.
  UTIL_ASSIGN_OR_RETURN(
      TableStats stats,
      connection.tx().execute_with_single_use_transaction_if_needed(
          [&](protocol::TxId txid) -> adbc::error::Result<TableStats> {
            auto result = api_client->get_table_statistics(txid, table);
            if (!result.ok()) {
              return util::Err{client::error::to_adbc_error(result.error())};
            }
            return std::move(result).value();
          }));
  UTIL_ASSIGN_OR_RETURN(columnar::RecordBatch batch,
                        table_statistics_batch(*catalog, *db_schema, *table_name, stats));
  // The one-row batch is handed to the host as a stream holding just that batch.
  return arrow_records::single_batch_stream(std::move(batch));
}

// Needs no connection or arguments. The result depends only on CUSTOM_STATISTIC_NAMES.
capi::Result<capi::OwnedStream> get_statistic_names() {
  LOGGING_INFO(kTarget, "AdbcConnection::get_statistic_names");
  UTIL_ASSIGN_OR_RETURN(columnar::RecordBatch batch, statistic_names_batch());
  return arrow_records::single_batch_stream(std::move(batch));
}

}  // namespace adbc::statistics
