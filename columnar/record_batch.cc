/*
 * Builds and reshapes record batches. make checks that the columns line up with the schema before
 * the private constructor is used, and the other factories go through it. from_struct_array and
 * to_struct_array convert to and from a struct array's children. slice, memory_size and
 * validate_full apply a per-column operation to every column.
 */
#include "columnar/record_batch.h"

#include <algorithm>

namespace columnar {

Result<RecordBatch> RecordBatch::make(SchemaPtr schema, std::vector<ArrayDataPtr> columns,
                                      std::optional<int64_t> num_rows) {
  if (!schema) return invalid("record batch without a schema");
  if (static_cast<int>(columns.size()) != schema->num_fields()) {
    return invalid("number of columns (" + std::to_string(columns.size()) +
                   ") does not match the number of fields (" +
                   std::to_string(schema->num_fields()) + ")");
  }
  // Without num_rows the first column decides; a null first column makes rows 0 and is then
  // reported as missing by the loop.
  const int64_t rows =
      num_rows ? *num_rows : (columns.empty() || !columns[0] ? 0 : columns[0]->length);
  if (rows < 0) return invalid("negative number of rows");
  for (size_t i = 0; i < columns.size(); ++i) {
    const auto& column = columns[i];
    const auto& field = schema->field(static_cast<int>(i));
    if (!column) return invalid("column " + std::to_string(i) + " is missing");
    // Types are compared with equals. Each column must match rows exactly, so a column longer than
    // the batch is rejected rather than cut.
    if (!equals(column->type, field->type())) {
      return invalid("column types must match schema types, expected " +
                     field->type()->to_string() + " but found " +
                     column->type->to_string() + " at column index " + std::to_string(i));
    }
    if (column->length != rows) {
      return invalid("all columns in a record batch must have the same length: column " +
                     std::to_string(i) + " has " + std::to_string(column->length) +
                     " rows, expected " + std::to_string(rows));
    }
  }
  return RecordBatch(std::move(schema), std::move(columns), rows);
}

Result<RecordBatch> RecordBatch::from_struct_array(SchemaPtr schema,
                                                   const ArrayData& array) {
  if (array.type->id() != TypeId::Struct) {
    return invalid("expected a struct array, found " + array.type->to_string());
  }
  std::vector<ArrayDataPtr> columns;
  columns.reserve(array.children.size());
  // A child that already covers exactly the parent's rows is reused as it is; any other child is
  // sliced to the parent's range.
  for (const auto& child : array.children) {
    // Struct children are addressed through the parent's offset and length.
    columns.push_back(child->offset == 0 && array.offset == 0 &&
                              child->length == array.length
                          ? child
                          : child->slice(array.offset, array.length));
  }
  // The struct's length is passed as num_rows, so every child must end up with exactly that many
  // rows.
  return make(std::move(schema), std::move(columns), array.length);
}

RecordBatch RecordBatch::slice(int64_t offset, int64_t length) const {
  // Out-of-range requests are clamped instead of failing: with 10 rows, slice(8, 5) gives offset 8
  // and length 2, and slice(-3, 4) gives offset 0 and length 4.
  offset = std::clamp<int64_t>(offset, 0, num_rows_);
  length = std::clamp<int64_t>(length, 0, num_rows_ - offset);
  std::vector<ArrayDataPtr> sliced;
  sliced.reserve(columns_.size());
  for (const auto& column : columns_) sliced.push_back(column->slice(offset, length));
  return RecordBatch(schema_, std::move(sliced), length);
}

ArrayDataPtr RecordBatch::to_struct_array() const {
  return ArrayData::make(struct_(schema_->fields()), num_rows_, {nullptr}, 0, 0,
                         columns_);
}

int64_t RecordBatch::memory_size() const {
  int64_t total = 0;
  for (const auto& column : columns_) total += columnar::memory_size(*column);
  return total;
}

Status RecordBatch::validate_full() const {
  // Stops at the first column that fails validation and returns its error.
  for (const auto& column : columns_) UTIL_TRY(validate(*column));
  return {};
}

}  // namespace columnar
