// Record batches for the ingestion tests and their values as JSON rows, so that
// data decoded from payloads or read back from the server can be compared value
// for value with what was bound; and an API client for the emulator.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "columnar/builder.h"
#include "columnar/ipc/reader.h"
#include "columnar/record_batch.h"

namespace ingest_test {

using nlohmann::json;

// id BIGINT (every 7th null), label VARCHAR of `label_bytes` + a few bytes,
// score DOUBLE, tags LIST<INT> (every 5th null, lengths 0..2), ids from `first`.
inline columnar::RecordBatch make_batch(int64_t rows, int64_t first = 0,
                                        size_t label_bytes = 8) {
  columnar::Int64Builder ids;
  columnar::StringBuilder labels;
  columnar::Float64Builder scores;
  columnar::ListBuilder tags(std::make_unique<columnar::Int32Builder>());
  for (int64_t i = first; i < first + rows; ++i) {
    EXPECT_TRUE((i % 7 == 3 ? ids.append_null() : ids.append(i)).ok());
    EXPECT_TRUE(
        labels.append(std::string(label_bytes, 'a' + i % 26) + std::to_string(i)).ok());
    EXPECT_TRUE(scores.append(static_cast<double>(i) / 4).ok());
    if (i % 5 == 1) {
      EXPECT_TRUE(tags.append_null().ok());
    } else {
      EXPECT_TRUE(tags.append().ok());
      for (int64_t k = 0; k < i % 3; ++k) {
        EXPECT_TRUE(tags.values_as<columnar::Int32Builder>()
                        .append(static_cast<int32_t>(i + k))
                        .ok());
      }
    }
  }
  auto schema =
      columnar::schema({columnar::field("id", columnar::int64()),
                        columnar::field("label", columnar::utf8()),
                        columnar::field("score", columnar::float64()),
                        columnar::field("tags", columnar::list(columnar::int32()))});
  auto batch = columnar::RecordBatch::make(
      schema, {*ids.finish(), *labels.finish(), *scores.finish(), *tags.finish()});
  EXPECT_TRUE(batch.ok());
  return std::move(batch).value();
}

// One value: numbers as doubles, text as text, lists as arrays, null as null.
inline json cell(const columnar::ArrayData& a, int64_t i) {
  using columnar::TypeId;
  if (a.is_null(i)) return nullptr;
  switch (a.type->id()) {
    case TypeId::Int32:
      return static_cast<double>(a.value<int32_t>(i));
    case TypeId::Int64:
      return static_cast<double>(a.value<int64_t>(i));
    case TypeId::Float32:
      return static_cast<double>(a.value<float>(i));
    case TypeId::Float64:
      return a.value<double>(i);
    case TypeId::Utf8:
    case TypeId::LargeUtf8:
      return std::string(a.string_value(i));
    case TypeId::List:
    case TypeId::LargeList:
    case TypeId::FixedSizeList: {
      json items = json::array();
      const auto [begin, end] = a.list_range(i);
      for (int64_t k = begin; k < end; ++k) items.push_back(cell(*a.children[0], k));
      return items;
    }
    default:
      ADD_FAILURE() << "no test rendering for " << a.type->to_string();
      return "?";
  }
}

inline std::vector<json> rows_of(const columnar::RecordBatch& batch) {
  std::vector<json> rows;
  for (int64_t r = 0; r < batch.num_rows(); ++r) {
    json row = json::array();
    for (int c = 0; c < batch.num_columns(); ++c)
      row.push_back(cell(*batch.column(c), r));
    rows.push_back(std::move(row));
  }
  return rows;
}

inline std::vector<json> rows_of(const std::vector<columnar::RecordBatch>& batches) {
  std::vector<json> rows;
  for (const auto& batch : batches) {
    for (auto& row : rows_of(batch)) rows.push_back(std::move(row));
  }
  return rows;
}

// Decodes one payload with the IPC stream reader: its schema and batches.
struct Decoded {
  columnar::SchemaPtr schema;
  std::vector<columnar::RecordBatch> batches;
};
inline Decoded decode(const std::vector<uint8_t>& payload) {
  Decoded out;
  auto buffer = columnar::Buffer::copy_of(std::span<const uint8_t>(payload));
  EXPECT_TRUE(buffer.ok());
  auto reader = columnar::ipc::StreamReader::open(*buffer);
  EXPECT_TRUE(reader.ok()) << reader.error().describe();
  if (!reader.ok()) return out;
  out.schema = (*reader)->schema();
  auto batches = columnar::read_all(**reader);
  EXPECT_TRUE(batches.ok()) << batches.error().describe();
  if (batches.ok()) out.batches = std::move(batches).value();
  return out;
}

}  // namespace ingest_test
