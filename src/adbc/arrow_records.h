// Plain record types written as rows of Arrow struct arrays: the shared
// machinery behind the metadata results (GetObjects, GetStatistics, ...).
//
// A record type R describes itself once:
//   static constexpr std::string_view kName;             // its debug name
//   static std::vector<columnar::FieldPtr> fields();      // its Arrow fields
//   template <class V> static void visit(const R&, V&&);  // v(name, value), in order
// and gets from here its Arrow struct type, its debug form and a row builder.
//
// Field values map onto Arrow as: std::string -> Utf8 (or Binary), integers and
// double -> the primitive of that width, bool -> Boolean, std::optional -> null
// when absent, std::vector -> List (null-free entry), std::variant -> dense
// union (member k is child k), a record -> Struct.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "capi/handles.h"
#include "columnar/builder.h"
#include "columnar/record_batch.h"
#include "columnar/type.h"
#include "src/adbc/error.h"
#include "util/debug.h"

namespace adbc::arrow_records {

template <class R>
concept Record = requires(const R& r) {
  { R::kName } -> std::convertible_to<std::string_view>;
  { R::fields() } -> std::same_as<std::vector<columnar::FieldPtr>>;
};

// The Arrow struct type of a record's fields.
template <Record R>
columnar::TypePtr data_type() {
  return columnar::struct_(R::fields());
}

// A list of `item_type` whose item field is named "_item" and nullable, the form
// of every list in the metadata results.
inline columnar::TypePtr item_list(columnar::TypePtr item_type) {
  return columnar::list(columnar::field("_item", std::move(item_type), true));
}

// Name { field: value, ... }
template <Record R>
void write_debug(util::DebugWriter& w, const R& record) {
  auto out = w.record(R::kName);
  R::visit(record,
           [&](std::string_view name, const auto& value) { out.field(name, value); });
  out.finish();
}

// ---- appending one value to the builder of its Arrow type ----

columnar::Status append_value(columnar::ArrayBuilder& b, const std::string& v);
columnar::Status append_value(columnar::ArrayBuilder& b, bool v);
columnar::Status append_value(columnar::ArrayBuilder& b, int16_t v);
columnar::Status append_value(columnar::ArrayBuilder& b, int32_t v);
columnar::Status append_value(columnar::ArrayBuilder& b, int64_t v);
columnar::Status append_value(columnar::ArrayBuilder& b, uint64_t v);
columnar::Status append_value(columnar::ArrayBuilder& b, double v);
template <class T>
columnar::Status append_value(columnar::ArrayBuilder& b, const std::optional<T>& v);
template <class T>
columnar::Status append_value(columnar::ArrayBuilder& b, const std::vector<T>& v);
template <class... Ts>
columnar::Status append_value(columnar::ArrayBuilder& b, const std::variant<Ts...>& v);
template <Record R>
columnar::Status append_value(columnar::ArrayBuilder& b, const R& record);

template <class T>
columnar::Status append_value(columnar::ArrayBuilder& b, const std::optional<T>& v) {
  if (!v) return b.append_null();
  return append_value(b, *v);
}

template <class T>
columnar::Status append_value(columnar::ArrayBuilder& b, const std::vector<T>& v) {
  auto& list = static_cast<columnar::ListBuilder&>(b);
  UTIL_TRY(list.append());
  for (const T& item : v) UTIL_TRY(append_value(list.values(), item));
  return {};
}

template <class... Ts>
columnar::Status append_value(columnar::ArrayBuilder& b, const std::variant<Ts...>& v) {
  auto& union_builder = static_cast<columnar::DenseUnionBuilder&>(b);
  const int member = static_cast<int>(v.index());
  UTIL_TRY(union_builder.append(member));
  return std::visit(
      [&](const auto& value) { return append_value(union_builder.child(member), value); },
      v);
}

// Appends each field to its child builder, in order; the first failure stops it.
template <Record R>
columnar::Status append_fields(columnar::StructBuilder& builder, const R& record) {
  columnar::Status status;
  int child = 0;
  R::visit(record, [&](std::string_view, const auto& value) {
    if (status.ok()) status = append_value(builder.field_builder(child), value);
    ++child;
  });
  return status;
}

template <Record R>
columnar::Status append_value(columnar::ArrayBuilder& b, const R& record) {
  auto& builder = static_cast<columnar::StructBuilder&>(b);
  UTIL_TRY(builder.append());
  return append_fields(builder, record);
}

// The row builder of a record type: one builder per field, finished into a
// struct array whose validity bitmap exists once a null row was pushed.
template <Record R>
class MutableRecordArray {
 public:
  // make_builder handles every type the records use, so this cannot fail.
  MutableRecordArray() : builder_(columnar::make_builder(data_type<R>()).value()) {}

  // An absent record is a null row.
  columnar::Status try_push(const std::optional<R>& record) {
    if (!record) return push_null();
    return append_value(*builder_, *record);
  }
  columnar::Status try_push(const R& record) { return append_value(*builder_, record); }
  // A null row; list fields get a null entry even where the field is not nullable.
  columnar::Status push_null() { return builder_->append_null(); }
  columnar::Result<columnar::ArrayDataPtr> finish() { return builder_->finish(); }

 private:
  std::unique_ptr<columnar::ArrayBuilder> builder_;
};

// One row per record, in order; the first failure ends it.
template <Record R>
columnar::Result<columnar::ArrayDataPtr> serialize(const std::vector<R>& records) {
  MutableRecordArray<R> array;
  for (const R& record : records) UTIL_TRY(array.try_push(record));
  return array.finish();
}

// An Arrow failure as the host sees it: INTERNAL with the Arrow error's text.
adbc::error::AdbcError arrow_error(const columnar::Error& error);

// The batch whose columns are the children of `array` under `schema`; INTERNAL
// with `not_struct_message` when `array` is not a struct array.
adbc::error::Result<columnar::RecordBatch> batch_from_struct_array(
    const columnar::ArrayDataPtr& array, columnar::SchemaPtr schema,
    std::string_view not_struct_message);

// The rows of `records` as one batch under `schema` (the records' fields).
template <Record R>
adbc::error::Result<columnar::RecordBatch> records_batch(
    const std::vector<R>& records, columnar::SchemaPtr schema,
    std::string_view not_struct_message) {
  auto array = serialize(records);
  if (!array.ok()) return util::Err{arrow_error(array.error())};
  return batch_from_struct_array(*array, std::move(schema), not_struct_message);
}

// Hands one batch to the host as an in-memory record-batch reader.
capi::OwnedStream single_batch_stream(columnar::RecordBatch batch);

}  // namespace adbc::arrow_records
