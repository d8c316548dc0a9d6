// GetStatistics and GetStatisticNames: one table's statistics from the server in
// the standard ADBC statistics layout (the row count plus the driver's own
// statistics, all approximate), and the names and keys of the driver's own
// statistics.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "capi/objects.h"
#include "columnar/record_batch.h"
#include "protocol/src/messages/table_stats.h"
#include "src/adbc/arrow_records.h"
#include "src/adbc/error.h"

namespace adbc::connection {
class ZervConnection;
}

namespace adbc::statistics {

using columnar::FieldPtr;

// The standard ADBC row-count statistic.
inline constexpr int16_t kRowCountKey = 6;

struct CustomStatisticName {
  int16_t key;
  std::string_view name;
};

// The driver's own statistics, in the order GetStatisticNames lists them.
inline constexpr CustomStatisticName CUSTOM_STATISTIC_NAMES[] = {
    {1024, "zerv.db.statistic.size_in_bytes"},
    {1025, "zerv.db.statistic.write_amplification"},
    {1026, "zerv.db.statistic.acummulative_row_inserition_count"},
    {1027, "zerv.db.statistic.is_external_rowid_alloc"},
    {10000, "zerv.db.statistic.sorting_score"},
    {10001, "zerv.db.statistic.sorting_done"},
    {11000, "zerv.db.statistic.num_partitions"},
};

// A statistic's value: the dense union int64 (0), uint64 (1), float64 (2),
// binary (3).
struct StatisticValue {
  std::variant<int64_t, uint64_t, double, std::string> value;

  static columnar::TypePtr data_type();
  friend void debug_fmt(util::DebugWriter& w, const StatisticValue& v);
};
columnar::Status append_value(columnar::ArrayBuilder& b, const StatisticValue& v);

struct Statistic {
  std::string table_name;
  std::optional<std::string> column_name;
  int16_t statistic_key = 0;
  StatisticValue statistic_value;
  bool statistic_is_approximate = true;

  static constexpr std::string_view kName = "Statistic";
  static std::vector<FieldPtr> fields();
  template <class V>
  static void visit(const Statistic& r, V&& v) {
    v("table_name", r.table_name);
    v("column_name", r.column_name);
    v("statistic_key", r.statistic_key);
    v("statistic_value", r.statistic_value);
    v("statistic_is_approximate", r.statistic_is_approximate);
  }
};

struct StatisticsDbSchema {
  std::optional<std::string> db_schema_name;
  std::vector<Statistic> db_schema_statistics;

  static constexpr std::string_view kName = "StatisticsDbSchema";
  static std::vector<FieldPtr> fields();
  template <class V>
  static void visit(const StatisticsDbSchema& r, V&& v) {
    v("db_schema_name", r.db_schema_name);
    v("db_schema_statistics", r.db_schema_statistics);
  }
};

// One row of the GetStatistics result.
struct StatisticsCatalog {
  std::optional<std::string> catalog_name;
  std::vector<StatisticsDbSchema> catalog_db_schemas;

  static constexpr std::string_view kName = "StatisticsCatalog";
  static std::vector<FieldPtr> fields();
  template <class V>
  static void visit(const StatisticsCatalog& r, V&& v) {
    v("catalog_name", r.catalog_name);
    v("catalog_db_schemas", r.catalog_db_schemas);
  }

  // The GetStatistics result schema.
  static columnar::SchemaPtr arrow_schema();
};

// One row of the GetStatisticNames result.
struct StatisticName {
  std::string statistic_name;
  int16_t statistic_key = 0;

  static constexpr std::string_view kName = "StatisticName";
  static std::vector<FieldPtr> fields();
  template <class V>
  static void visit(const StatisticName& r, V&& v) {
    v("statistic_name", r.statistic_name);
    v("statistic_key", r.statistic_key);
  }

  // The standard GetStatisticNames schema.
  static columnar::SchemaPtr arrow_schema();
};

template <arrow_records::Record R>
void debug_fmt(util::DebugWriter& w, const R& record) {
  arrow_records::write_debug(w, record);
}

using MutableStatisticsCatalogArray =
    arrow_records::MutableRecordArray<StatisticsCatalog>;
using MutableStatisticsDbSchemaArray =
    arrow_records::MutableRecordArray<StatisticsDbSchema>;
using MutableStatisticArray = arrow_records::MutableRecordArray<Statistic>;
using MutableStatisticNameArray = arrow_records::MutableRecordArray<StatisticName>;

// The statistics of one table as a one-row GetStatistics batch.
adbc::error::Result<columnar::RecordBatch> table_statistics_batch(
    const std::string& catalog_name, const std::string& schema_name,
    const std::string& table_name,
    const protocol::messages::table_stats::TableStats& stats);
// CUSTOM_STATISTIC_NAMES as a GetStatisticNames batch.
adbc::error::Result<columnar::RecordBatch> statistic_names_batch();
adbc::error::Result<columnar::RecordBatch> record_batch_from_struct_array(
    const columnar::ArrayDataPtr& array, columnar::SchemaPtr schema);

// AdbcConnectionGetStatistics: catalog, schema and table are required names
// (not patterns); `approximate` is only logged, every statistic is approximate.
capi::Result<capi::OwnedStream> get_statistics(connection::ZervConnection& connection,
                                               std::optional<std::string> catalog,
                                               std::optional<std::string> db_schema,
                                               std::optional<std::string> table_name,
                                               bool approximate);
// AdbcConnectionGetStatisticNames; no server call.
capi::Result<capi::OwnedStream> get_statistic_names();

}  // namespace adbc::statistics
