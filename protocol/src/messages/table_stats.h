// The statistics of one table (also the server's answer to whether it exists).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/src/error.h"
#include "protocol/src/http.h"
#include "protocol/src/lib.h"
#include "protocol/src/messages/mod.h"
#include "util/debug.h"

namespace protocol::fbs::table_stats {
// Declared only, so this header need not pull in the generated flatbuffer code; parse_vip_range
// takes it by reference.
struct VipRange;
}

namespace protocol::messages::table_stats {

// Present in TableStats only when the reply says the sorting key is enabled.
struct SortingInfo {
  int64_t sorting_score = 0;

  friend void debug_fmt(util::DebugWriter& w, const SortingInfo& s) {
    w.record("SortingInfo").field("sorting_score", s.sorting_score).finish();
  }
  friend bool operator==(const SortingInfo&, const SortingInfo&) = default;
};

// Present only when the reply says the partitioning key is enabled.
struct PartitioningInfo {
  uint64_t num_partitions = 0;

  friend void debug_fmt(util::DebugWriter& w, const PartitioningInfo& p) {
    w.record("PartitioningInfo").field("num_partitions", p.num_partitions).finish();
  }
  friend bool operator==(const PartitioningInfo&, const PartitioningInfo&) = default;
};

// Built only when the reply carries vector index metadata with all five strings;
// sql_distance_function comes from the metadata's sql_function_name and column from column_name.
struct VectorIndexInfo {
  std::string column;
  std::string distance_metric;
  std::string sql_distance_function;
  std::string cluster_quantization;
  std::string search_quantization;

  friend void debug_fmt(util::DebugWriter& w, const VectorIndexInfo& v) {
    w.record("VectorIndexInfo")
        .field("column", v.column)
        .field("distance_metric", v.distance_metric)
        .field("sql_distance_function", v.sql_distance_function)
        .field("cluster_quantization", v.cluster_quantization)
        .field("search_quantization", v.search_quantization)
        .finish();
  }
  friend bool operator==(const VectorIndexInfo&, const VectorIndexInfo&) = default;
};

// One entry of the reply's vips list; start_address is required and address_count is taken as is.
struct VipRange {
  std::string start_address;
  uint16_t address_count = 0;

  friend void debug_fmt(util::DebugWriter& w, const VipRange& v) {
    w.record("VipRange")
        .field("start_address", v.start_address)
        .field("address_count", v.address_count)
        .finish();
  }
  friend bool operator==(const VipRange&, const VipRange&) = default;
};

struct TableStats {
  // Filled from the reply every time, unlike the optional sections below.
  int64_t num_rows = 0;
  int64_t size_in_bytes = 0;
  int64_t write_amplification = 0;
  int64_t acummulative_row_inserition_count = 0;
  bool is_external_rowid_alloc = false;
  std::optional<SortingInfo> sorting_info;
  std::optional<VectorIndexInfo> vector_index;
  std::optional<PartitioningInfo> partitioning_info;
  // Empty when the reply carries no VIP list; otherwise in the reply's order.
  std::vector<VipRange> vips;

  friend void debug_fmt(util::DebugWriter& w, const TableStats& s) {
    w.record("TableStats")
        .field("num_rows", s.num_rows)
        .field("size_in_bytes", s.size_in_bytes)
        .field("write_amplification", s.write_amplification)
        .field("acummulative_row_inserition_count", s.acummulative_row_inserition_count)
        .field("is_external_rowid_alloc", s.is_external_rowid_alloc)
        .field("sorting_info", s.sorting_info)
        .field("vector_index", s.vector_index)
        .field("partitioning_info", s.partitioning_info)
        .field("vips", s.vips)
        .finish();
  }
  // Compares every field, including the order of vips.
  friend bool operator==(const TableStats&, const TableStats&) = default;
};

// One flatbuffer VipRange; "Flatbuf missing field: 'VipRange.start_address'".
error::Result<VipRange> parse_vip_range(const fbs::table_stats::VipRange& range);

// Decodes a TableStatsReply flatbuffer body.
error::Result<TableStats> table_stats_from_body(std::span<const uint8_t> body);

// Asks for one table's statistics within a transaction: a GET on the table's path with the Stats
// query key and no body.
struct GetTableStatsRequest {
  using Response = TableStats;

  TxId txid;
  TableRef table;

  http::Request serialize() const;
  // Reads the whole body, then decodes it with table_stats_from_body.
  static error::Result<TableStats> deserialize_response(http::ResponseReader reader);

  friend void debug_fmt(util::DebugWriter& w, const GetTableStatsRequest& r) {
    w.record("GetTableStatsRequest")
        .field("txid", r.txid)
        .field("table", r.table)
        .finish();
  }
};

}  // namespace protocol::messages::table_stats
