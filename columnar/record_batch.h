// A record batch: a schema and one column per field, all of the same length.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "columnar/array_data.h"
#include "columnar/status.h"
#include "columnar/type.h"

namespace columnar {

class RecordBatch {
 public:
  // Checks that there is one column per field, that every column's type equals
  // its field's type and that every column has `num_rows` rows. Without
  // `num_rows` the first column's length is taken (0 when there are no columns).
  static Result<RecordBatch> make(SchemaPtr schema, std::vector<ArrayDataPtr> columns,
                                  std::optional<int64_t> num_rows = std::nullopt);
  // The batch whose columns are the children of a struct array (its validity is
  // not carried over), under `schema`.
  static Result<RecordBatch> from_struct_array(SchemaPtr schema, const ArrayData& array);

  RecordBatch() = default;

  const SchemaPtr& schema() const { return schema_; }
  int64_t num_rows() const { return num_rows_; }
  int num_columns() const { return static_cast<int>(columns_.size()); }
  const ArrayDataPtr& column(int i) const { return columns_[i]; }
  const std::vector<ArrayDataPtr>& columns() const { return columns_; }

  // Rows [offset, offset + length), clamped to the batch; shares the buffers.
  RecordBatch slice(int64_t offset, int64_t length) const;
  // The columns as one struct array (no validity buffer).
  ArrayDataPtr to_struct_array() const;
  // Bytes held by the columns: buffer capacities, children, validity buffers and
  // dictionaries; buffers shared between columns are counted for each.
  int64_t memory_size() const;

  // Validates every column's buffers (see columnar::validate).
  Status validate_full() const;

 private:
  RecordBatch(SchemaPtr schema, std::vector<ArrayDataPtr> columns, int64_t num_rows)
      : schema_(std::move(schema)), columns_(std::move(columns)), num_rows_(num_rows) {}

  SchemaPtr schema_;
  std::vector<ArrayDataPtr> columns_;
  int64_t num_rows_ = 0;
};

}  // namespace columnar
