// Brings bound data in DuckDB's list layout into the layout the server expects:
// list item fields named "item", and non-nullable items in fixed-size lists of
// 32- and 64-bit floats. Only List, LargeList and FixedSizeList fields are looked
// into (recursively through their items); lists inside structs, maps, unions and
// other types keep their form.
//
// The schema is rewritten once per reader; columns whose type changed are
// re-described over the same buffers, so no column data is copied.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "columnar/array_data.h"
#include "columnar/reader.h"
#include "columnar/status.h"
#include "columnar/type.h"

namespace duckdb_arrow_transform {

// The field with its list items rewritten, and whether anything changed (when
// nothing did, the given field itself is returned). A rewritten list field loses
// its metadata.
std::pair<columnar::FieldPtr, bool> transform_field(const columnar::FieldPtr& field);

// The rewritten schema, or nothing when no field changed.
columnar::SchemaPtr transform_schema(const columnar::Schema& schema);

// `data` re-described under `type` (a rewritten form of its own type). Items of
// fixed-size float lists that become non-nullable lose their validity buffer;
// when an item the column really holds is null (one under a valid list slot, at
// every level, within the column's rows) the conversion fails with a cast
// (TypeError) error.
columnar::Result<columnar::ArrayDataPtr> rebuild_array_data(columnar::ArrayDataPtr data,
                                                            columnar::TypePtr type);

// Wraps a bound reader and hands out its batches in the rewritten layout.
class TransformingReader final : public columnar::RecordBatchReader {
 public:
  explicit TransformingReader(std::unique_ptr<columnar::RecordBatchReader> inner);

  // The rewritten schema, or the inner reader's when nothing was rewritten.
  columnar::SchemaPtr schema() override;
  // A conversion failure drops that batch; the next call reads the one after it.
  columnar::Result<std::optional<columnar::RecordBatch>> next() override;

 private:
  std::unique_ptr<columnar::RecordBatchReader> inner_;
  columnar::SchemaPtr rewritten_;  // null: batches pass unchanged
};

}  // namespace duckdb_arrow_transform
