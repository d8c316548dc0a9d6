/*
 * Decodes the server's table statistics reply, a flatbuffer, into TableStats and builds the GET
 * request that asks for it. deserialize_response reads the whole body, then table_stats_from_body
 * takes the root, fills the optional sections only where the reply's flags or tables are present,
 * and copies the counters. A missing required string anywhere fails the whole decode with that
 * field's name.
 */
#include "protocol/src/messages/table_stats.h"

#include <array>

#include "protocol/src/flatbuf.h"
#include "protocol/src/messages/table_ddl.h"

namespace protocol::messages::table_stats {
namespace {

using Reply = fbs::table_stats::TableStatsReply;
using Metadata = fbs::table_stats::VectorIndexMetadata;

error::Result<std::optional<VectorIndexInfo>> vector_index(const Reply& reply) {
  const Metadata* m = reply.vector_index_metadata();
  // No metadata table means the table has no vector index: an empty optional, not an error.
  if (m == nullptr) return std::optional<VectorIndexInfo>{};
  // The five strings in order; the first one missing is reported.
  const std::array<std::pair<const flatbuffers::String*, std::string_view>, 5> fields{{
      {m->column_name(), "VectorIndexMetadata.column_name"},
      {m->distance_metric(), "VectorIndexMetadata.distance_metric"},
      {m->sql_function_name(), "VectorIndexMetadata.sql_function_name"},
      {m->cluster_quantization(), "VectorIndexMetadata.cluster_quantization"},
      {m->search_quantization(), "VectorIndexMetadata.search_quantization"},
  }};
  std::array<std::string, 5> texts;
  // Checked in array order, so when several strings are missing only the first, column_name before
  // the rest, is reported.
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].first == nullptr) {
      return util::Err{flatbuf::missing_field_error(fields[i].second)};
    }
    texts[i] = flatbuf::text(*fields[i].first);
  }
  return std::optional<VectorIndexInfo>{
      VectorIndexInfo{texts[0], texts[1], texts[2], texts[3], texts[4]}};
}

}  // namespace

error::Result<VipRange> parse_vip_range(const fbs::table_stats::VipRange& range) {
  if (range.start_address() == nullptr) {
    return util::Err{flatbuf::missing_field_error("VipRange.start_address")};
  }
  return VipRange{flatbuf::text(*range.start_address()), range.address_count()};
}

error::Result<TableStats> table_stats_from_body(std::span<const uint8_t> body) {
  UTIL_ASSIGN_OR_RETURN(const Reply* reply, flatbuf::root<Reply>(body));
  TableStats stats;
  // The score and the partition count are read only when their flag is set; otherwise the section
  // stays empty whatever number the reply holds.
  if (reply->sorting_key_enabled())
    stats.sorting_info = SortingInfo{reply->sorting_score()};
  if (reply->partitioning_key_enabled()) {
    stats.partitioning_info = PartitioningInfo{reply->num_partitions()};
  }
  UTIL_ASSIGN_OR_RETURN(stats.vector_index, vector_index(*reply));
  if (const auto* vips = reply->vips()) {
    stats.vips.reserve(vips->size());
    // One range without a start address fails the whole reply; the ranges already parsed are
    // dropped.
    for (const auto* range : *vips) {
      UTIL_ASSIGN_OR_RETURN(VipRange parsed, parse_vip_range(*range));
      stats.vips.push_back(std::move(parsed));
    }
  }
  // Absent scalars read as the flatbuffer schema's defaults rather than failing.
  stats.num_rows = reply->num_rows();
  stats.size_in_bytes = reply->size_in_bytes();
  stats.write_amplification = reply->write_amplification();
  stats.acummulative_row_inserition_count = reply->acummulative_row_inserition_count();
  stats.is_external_rowid_alloc = reply->is_external_rowid_alloc();
  return stats;
}

http::Request GetTableStatsRequest::serialize() const {
  return table_ddl::table_request(http::Method::Get, http::QueryKey::Stats, txid, table);
}

error::Result<TableStats> GetTableStatsRequest::deserialize_response(
    http::ResponseReader reader) {
  UTIL_ASSIGN_OR_RETURN(auto body, std::move(reader).into_bytes());
  return table_stats_from_body(body);
}

}  // namespace protocol::messages::table_stats
