// Compact text forms of metadata results for comparisons in tests: a value is
// rendered as text (strings bare), lists in brackets, structs as
// {field: value, ...} with their null fields left out, dense unions as their
// member name and value (int64=5). Null top-level values read null.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capi/handles.h"
#include "columnar/c_data.h"
#include "columnar/reader.h"
#include "columnar/record_batch.h"

namespace catalog_test {

inline std::string render(const columnar::ArrayData& array, int64_t i) {
  using columnar::TypeId;
  if (array.type->id() != TypeId::DenseUnion && array.is_null(i)) return "null";
  switch (array.type->id()) {
    case TypeId::Utf8:
    case TypeId::Binary:
      return std::string(array.string_value(i));
    case TypeId::Bool:
      return array.bool_value(i) ? "true" : "false";
    case TypeId::Int16:
      return std::to_string(array.value<int16_t>(i));
    case TypeId::Int32:
      return std::to_string(array.value<int32_t>(i));
    case TypeId::Int64:
      return std::to_string(array.value<int64_t>(i));
    case TypeId::UInt32:
      return std::to_string(array.value<uint32_t>(i));
    case TypeId::UInt64:
      return std::to_string(array.value<uint64_t>(i));
    case TypeId::Float64:
      return std::to_string(array.value<double>(i));
    case TypeId::List: {
      auto [begin, end] = array.list_range(i);
      std::string out = "[";
      for (int64_t j = begin; j < end; ++j) {
        if (j > begin) out += ", ";
        out += render(*array.children[0], j);
      }
      return out + "]";
    }
    case TypeId::Struct: {
      std::string out = "{";
      for (int c = 0; c < array.type->num_children(); ++c) {
        const columnar::ArrayData& child = *array.children[c];
        if (child.is_null(array.offset + i)) continue;
        if (out.size() > 1) out += ", ";
        out += array.type->child(c)->name() + ": " + render(child, array.offset + i);
      }
      return out + "}";
    }
    case TypeId::DenseUnion: {
      const int8_t code = array.values<int8_t>(0)[i];
      const int32_t offset = array.values<int32_t>(1)[i];
      return array.type->child(code)->name() + "=" +
             render(*array.children[code], offset);
    }
    default:
      return "<" + array.type->to_string() + ">";
  }
}

// Every row of every column of the batch, column by column: "name: value".
inline std::vector<std::string> render_rows(const columnar::RecordBatch& batch) {
  std::vector<std::string> rows;
  for (int64_t r = 0; r < batch.num_rows(); ++r) {
    std::string row;
    for (int c = 0; c < batch.num_columns(); ++c) {
      if (c > 0) row += " | ";
      row += render(*batch.column(c), r);
    }
    rows.push_back(row);
  }
  return rows;
}

// Reads the host's stream back: its schema and its batches (validated).
struct StreamContents {
  columnar::SchemaPtr schema;
  std::vector<columnar::RecordBatch> batches;
};

inline StreamContents read_stream(capi::OwnedStream stream) {
  StreamContents contents;
  auto reader = columnar::import_stream(stream.get());
  EXPECT_TRUE(reader.ok()) << reader.error().describe();
  if (!reader.ok()) return contents;
  contents.schema = (*reader)->schema();
  auto batches = columnar::read_all(**reader);
  EXPECT_TRUE(batches.ok()) << batches.error().describe();
  if (!batches.ok()) return contents;
  contents.batches = std::move(batches).value();
  for (const auto& batch : contents.batches) {
    auto valid = batch.validate_full();
    EXPECT_TRUE(valid.ok()) << valid.error().describe();
  }
  return contents;
}

}  // namespace catalog_test
