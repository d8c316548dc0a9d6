/*
 * Implements the non-template half of the record-to-Arrow machinery: one append_value overload per
 * scalar field type, which the header's optional, vector, variant and record overloads recurse
 * down to, plus the helpers that turn a serialized struct array into a record batch and hand that
 * batch to the host as a stream.
 */
#include "src/adbc/arrow_records.h"

#include "src/adbc/query_results_reader.h"

namespace adbc::arrow_records {

// The caller must pass the builder made for a Utf8 or Binary field; each overload here downcasts
// without checking, so a builder of another type makes the cast undefined.
columnar::Status append_value(columnar::ArrayBuilder& b, const std::string& v) {
  // Utf8 and Binary share one builder layout.
  return static_cast<columnar::BaseBinaryBuilder<int32_t>&>(b).append(v);
}
columnar::Status append_value(columnar::ArrayBuilder& b, bool v) {
  return static_cast<columnar::BooleanBuilder&>(b).append(v);
}
columnar::Status append_value(columnar::ArrayBuilder& b, int16_t v) {
  return static_cast<columnar::Int16Builder&>(b).append(v);
}
columnar::Status append_value(columnar::ArrayBuilder& b, int32_t v) {
  return static_cast<columnar::Int32Builder&>(b).append(v);
}
columnar::Status append_value(columnar::ArrayBuilder& b, int64_t v) {
  return static_cast<columnar::Int64Builder&>(b).append(v);
}
columnar::Status append_value(columnar::ArrayBuilder& b, uint64_t v) {
  return static_cast<columnar::UInt64Builder&>(b).append(v);
}
columnar::Status append_value(columnar::ArrayBuilder& b, double v) {
  return static_cast<columnar::Float64Builder&>(b).append(v);
}

}  // namespace adbc::arrow_records

namespace adbc::arrow_records {

adbc::error::AdbcError arrow_error(const columnar::Error& error) {
  return adbc::error::AdbcError::make(adbc::error::Status::Internal, error.to_string());
}

adbc::error::Result<columnar::RecordBatch> batch_from_struct_array(
    const columnar::ArrayDataPtr& array, columnar::SchemaPtr schema,
    std::string_view not_struct_message) {
  // A null array and a non-struct array both become INTERNAL with the caller's message, so a batch
  // is built only from a struct's children.
  if (array == nullptr || array->type->id() != columnar::TypeId::Struct) {
    return util::Err{adbc::error::AdbcError::make(adbc::error::Status::Internal,
                                                  std::string(not_struct_message))};
  }
  auto batch =
      columnar::RecordBatch::make(std::move(schema), array->children, array->length);
  if (!batch.ok()) return util::Err{arrow_error(batch.error())};
  return std::move(batch).value();
}

capi::OwnedStream single_batch_stream(columnar::RecordBatch batch) {
  return query_results_reader::to_c_stream(
      query_results_reader::QueryResultsReader::from_single_batch(std::move(batch)));
}

}  // namespace adbc::arrow_records
