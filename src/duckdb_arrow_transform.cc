#include "src/duckdb_arrow_transform.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "columnar/bitmap.h"
#include "logging/log.h"

namespace duckdb_arrow_transform {

namespace {

constexpr std::string_view kTarget = LOGGING_TARGET("duckdb_arrow_transform");
constexpr std::string_view kItemName = "item";

using columnar::ArrayData;
using columnar::ArrayDataPtr;
using columnar::DataType;
using columnar::FieldPtr;
using columnar::TypeId;
using columnar::TypePtr;

bool is_list(TypeId id) {
  return id == TypeId::List || id == TypeId::LargeList || id == TypeId::FixedSizeList;
}

bool is_float32_or_64(const DataType& type) {
  return type.id() == TypeId::Float32 || type.id() == TypeId::Float64;
}

// Fixed-size lists of floats whose items must not hold nulls on the server.
bool has_required_float_items(const DataType& type) {
  if (type.id() != TypeId::FixedSizeList) return false;
  const FieldPtr& item = type.value_field();
  return !item->nullable() && is_float32_or_64(*item->type());
}

// The same kind of list as `list` (a fixed-size list keeps its size) over `item`.
TypePtr list_over(const DataType& list, FieldPtr item) {
  switch (list.id()) {
    case TypeId::LargeList:
      return columnar::large_list(std::move(item));
    case TypeId::FixedSizeList:
      return columnar::fixed_size_list(std::move(item), list.list_size());
    default:
      return columnar::list(std::move(item));
  }
}

std::string schema_text(const columnar::Schema& schema) {
  std::string text = schema.to_string();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace

std::pair<FieldPtr, bool> transform_field(const FieldPtr& field) {
  const DataType& type = *field->type();
  if (!is_list(type.id())) return {field, false};

  auto [item, changed] = transform_field(type.value_field());
  if (item->name() != kItemName) {
    item = item->with_name(std::string(kItemName));
    changed = true;
  }
  if (type.id() == TypeId::FixedSizeList && item->nullable() &&
      is_float32_or_64(*item->type())) {
    item = item->with_nullable(false);
    changed = true;
  }
  if (!changed) return {field, false};
  return {
      columnar::field(field->name(), list_over(type, std::move(item)), field->nullable()),
      true};
}

columnar::SchemaPtr transform_schema(const columnar::Schema& schema) {
  LOGGING_TRACE(kTarget, "Transforming schema",
                logging::text_field("schema", schema_text(schema)));
  std::vector<FieldPtr> fields;
  fields.reserve(schema.fields().size());
  bool changed = false;
  for (const FieldPtr& field : schema.fields()) {
    auto [rewritten, field_changed] = transform_field(field);
    fields.push_back(std::move(rewritten));
    changed = changed || field_changed;
  }
  // The inner schema's metadata does not carry over to a rewritten schema.
  if (!changed) return nullptr;
  return columnar::schema(std::move(fields));
}

namespace {

// Whether an item that must not be null is null among the items reachable from
// slots [begin, end) of `data` through valid list slots, at every list level of
// `type`. Items under null slots, and items outside the slots in view (a sliced
// column's buffers hold other rows too), are never read, so their nulls do not
// matter.
bool has_null_required_item(const ArrayData& data, const DataType& type, int64_t begin,
                            int64_t end) {
  if (!is_list(type.id()) || data.children.empty()) return false;
  const ArrayData& items = *data.children[0];
  const DataType& item_type = *type.value_field()->type();
  const bool required = has_required_float_items(type);
  if (!required && !is_list(item_type.id())) return false;
  // Runs of consecutive valid slots reach one contiguous range of items.
  for (int64_t run = begin; run < end;) {
    if (data.is_null(run)) {
      ++run;
      continue;
    }
    int64_t run_end = run + 1;
    while (run_end < end && data.is_valid(run_end)) ++run_end;
    const int64_t first = data.list_range(run).first;
    const int64_t last = data.list_range(run_end - 1).second;
    const uint8_t* item_bits = items.validity();
    if (required && item_bits != nullptr &&
        columnar::bitmap::count_set_bits(item_bits, items.offset + first, last - first) !=
            last - first) {
      return true;
    }
    if (has_null_required_item(items, item_type, first, last)) return true;
    run = run_end;
  }
  return false;
}

// `data` under `type`, at every list level; float items that become required lose
// their validity buffer. Only the description changes, never the data.
ArrayDataPtr retype(ArrayDataPtr data, TypePtr type) {
  if (is_list(type->id()) && !data->children.empty()) {
    ArrayDataPtr items = data->children[0];
    if (has_required_float_items(*type)) items = items->without_validity();
    const TypePtr& item_type = type->value_field()->type();
    if (!columnar::equals(items->type, item_type)) {
      items = retype(std::move(items), item_type);
    }
    if (items != data->children[0]) {
      std::vector<ArrayDataPtr> children = data->children;
      children[0] = std::move(items);
      data = data->with_children(std::move(children));
    }
  }
  return data->with_type(std::move(type));
}

}  // namespace

columnar::Result<ArrayDataPtr> rebuild_array_data(ArrayDataPtr data, TypePtr type) {
  if (has_null_required_item(*data, *type, 0, data->length)) {
    return columnar::fail(columnar::Error::Code::TypeError,
                          "Cannot cast DuckDB list with nullable items to VeroDO list "
                          "with non-nullable items because null values are present");
  }
  return retype(std::move(data), std::move(type));
}

TransformingReader::TransformingReader(std::unique_ptr<columnar::RecordBatchReader> inner)
    : inner_(std::move(inner)), rewritten_(transform_schema(*inner_->schema())) {}

columnar::SchemaPtr TransformingReader::schema() {
  return rewritten_ ? rewritten_ : inner_->schema();
}

columnar::Result<std::optional<columnar::RecordBatch>> TransformingReader::next() {
  UTIL_ASSIGN_OR_RETURN(std::optional<columnar::RecordBatch> batch, inner_->next());
  if (!batch || !rewritten_) return batch;

  std::vector<ArrayDataPtr> columns = batch->columns();
  const size_t pairs = std::min<size_t>(columns.size(), rewritten_->fields().size());
  for (size_t i = 0; i < pairs; ++i) {
    const TypePtr& target = rewritten_->field(static_cast<int>(i))->type();
    if (columnar::equals(columns[i]->type, target)) continue;
    UTIL_ASSIGN_OR_RETURN(columns[i], rebuild_array_data(std::move(columns[i]), target));
  }
  auto rebuilt =
      columnar::RecordBatch::make(rewritten_, std::move(columns), batch->num_rows());
  if (!rebuilt.ok()) {
    const std::string message =
        fmt::format("Failed to rebuild batch: {}", rebuilt.error().message);
    LOGGING_INFO(kTarget, message);
    return columnar::invalid(message);
  }
  return std::optional<columnar::RecordBatch>(std::move(rebuilt).value());
}

}  // namespace duckdb_arrow_transform
