/*
 * Implements the builders declared in builder.h. Every append writes value bytes into the
 * subclass's own BufferBuilders and one slot into the inherited ValidityBuilder.
 * ArrayBuilder::finish reads length and null count from that validity, finishes the bitmap, then
 * calls the subclass's finish_impl, which finishes its buffers and child builders into ArrayData.
 * Offset-based builders record each entry's start when the entry is opened and the final end at
 * finish, so list and map entries must be opened on the parent before their items are appended to
 * the children. make_builder builds a whole builder tree from a type by recursing into child
 * types.
 */
#include "columnar/builder.h"

#include <limits>

namespace columnar {

// --- ValidityBuilder -----------------------------------------------------------

Status ValidityBuilder::materialize() {
  // Before the first null no bits are stored, so every slot appended so far is set valid here. For
  // example, after 10 valid appends, bits 0 to 9 become 1 and the first null then goes to bit 10.
  UTIL_TRY(bits_.resize(bitmap::bytes_for_bits(length_)));
  bitmap::set_bits(bits_.mutable_data(), 0, length_, true);
  materialized_ = true;
  return {};
}

Status ValidityBuilder::append(bool valid) { return append_n(1, valid); }

Status ValidityBuilder::append_n(int64_t count, bool valid) {
  // A zero or negative count is a no-op, so length and null count never shrink.
  if (count <= 0) return {};
  // Only an invalid run materializes the bitmap; valid runs before that only advance length_.
  if (!valid && !materialized_) UTIL_TRY(materialize());
  if (materialized_) {
    // Once materialized, both valid and invalid runs are written, so the bitmap always covers
    // exactly length_ bits.
    UTIL_TRY(bits_.resize(bitmap::bytes_for_bits(length_ + count)));
    bitmap::set_bits(bits_.mutable_data(), length_, count, valid);
  }
  length_ += count;
  if (!valid) null_count_ += count;
  return {};
}

Result<BufferPtr> ValidityBuilder::finish() {
  BufferPtr bits;
  if (materialized_) {
    // Without any null the bitmap stays null, and the array is built with no validity buffer.
    UTIL_ASSIGN_OR_RETURN(bits, bits_.finish());
  }
  *this = ValidityBuilder();
  return bits;
}

// --- ArrayBuilder --------------------------------------------------------------

Status ArrayBuilder::append_nulls(int64_t count) {
  // Nulls go in one by one so each subclass's own append_null runs for every slot, including
  // placeholders in children.
  for (int64_t i = 0; i < count; ++i) UTIL_TRY(append_null());
  return {};
}

Result<ArrayDataPtr> ArrayBuilder::finish() {
  // Length and null count are read first because validity_.finish() resets them to zero.
  const int64_t length = validity_.length();
  const int64_t null_count = validity_.null_count();
  UTIL_ASSIGN_OR_RETURN(auto validity, validity_.finish());
  return finish_impl(std::move(validity), length, null_count);
}

// --- OffsetBuilder ------------------------------------------------------------

template <class O>
Status OffsetBuilder<O>::append(int64_t position) {
  // Only the upper bound is checked; positions come from byte sizes or child lengths. With int32
  // offsets, a start past 2147483647 bytes fails here as OutOfMemory.
  if (position > std::numeric_limits<O>::max()) {
    return fail(Error::Code::OutOfMemory,
                "offset " + std::to_string(position) + " overflows the offset type");
  }
  return offsets_.append_value(static_cast<O>(position));
}

template <class O>
Result<BufferPtr> OffsetBuilder<O>::finish(int64_t end) {
  // The end closes the last entry, so n entries give n+1 offsets: appending "a" and "bc" yields 0,
  // 1, 3.
  UTIL_TRY(append(end));
  return offsets_.finish();
}

// Explicit instantiations, since the member definitions live only in this file.
template class OffsetBuilder<int32_t>;
template class OffsetBuilder<int64_t>;

Result<std::vector<ArrayDataPtr>> NestedBuilder::finish_children() {
  std::vector<ArrayDataPtr> children;
  children.reserve(children_.size());
  for (auto& builder : children_) {
    UTIL_ASSIGN_OR_RETURN(auto child, builder->finish());
    children.push_back(std::move(child));
  }
  return children;
}

namespace {

template <class T>
TypePtr natural_type() {
  // The C type is mapped to its type factory at compile time; only the branch for T is compiled.
  if constexpr (std::is_same_v<T, int8_t>) return int8();
  if constexpr (std::is_same_v<T, int16_t>) return int16();
  if constexpr (std::is_same_v<T, int32_t>) return int32();
  if constexpr (std::is_same_v<T, int64_t>) return int64();
  if constexpr (std::is_same_v<T, uint8_t>) return uint8();
  if constexpr (std::is_same_v<T, uint16_t>) return uint16();
  if constexpr (std::is_same_v<T, uint32_t>) return uint32();
  if constexpr (std::is_same_v<T, uint64_t>) return uint64();
  if constexpr (std::is_same_v<T, float>) return float32();
  if constexpr (std::is_same_v<T, double>) return float64();
}

// The item's type comes from the values builder, so the two cannot disagree.
FieldPtr item_field(const ItemField& item, const ArrayBuilder& values) {
  return field(item.name, values.type(), item.nullable);
}

}  // namespace

template <class T>
NumericBuilder<T>::NumericBuilder() : ArrayBuilder(natural_type<T>()) {}

template class NumericBuilder<int8_t>;
template class NumericBuilder<int16_t>;
template class NumericBuilder<int32_t>;
template class NumericBuilder<int64_t>;
template class NumericBuilder<uint8_t>;
template class NumericBuilder<uint16_t>;
template class NumericBuilder<uint32_t>;
template class NumericBuilder<uint64_t>;
template class NumericBuilder<float>;
template class NumericBuilder<double>;

// --- BooleanBuilder -------------------------------------------------------------

Status BooleanBuilder::append(bool value) {
  // The bit index is the current length because bits_ holds one bit per slot, nulls included.
  const int64_t i = length();
  UTIL_TRY(bits_.resize(bitmap::bytes_for_bits(i + 1)));
  bitmap::set_bit_to(bits_.mutable_data(), i, value);
  return validity_.append(true);
}

Status BooleanBuilder::append_null() {
  // A null still gets a bit, zeroed by resize, so bit positions stay aligned with slot indices.
  UTIL_TRY(bits_.resize(bitmap::bytes_for_bits(length() + 1)));
  return validity_.append(false);
}

Result<ArrayDataPtr> BooleanBuilder::finish_impl(BufferPtr validity, int64_t length,
                                                 int64_t null_count) {
  UTIL_ASSIGN_OR_RETURN(auto bits, bits_.finish());
  return ArrayData::make(type(), length, {std::move(validity), std::move(bits)},
                         null_count);
}

// --- BaseBinaryBuilder ------------------------------------------------------------

template <class O>
Status BaseBinaryBuilder<O>::append(std::string_view value) {
  // The start is the data size before this value: after "ab", appending "c" records 2.
  UTIL_TRY(offsets_.append(data_.size()));
  UTIL_TRY(data_.append(value.data(), static_cast<int64_t>(value.size())));
  return validity_.append(true);
}

template <class O>
Status BaseBinaryBuilder<O>::append_null() {
  // A null records a start but no bytes, so it becomes a zero-length entry.
  UTIL_TRY(offsets_.append(data_.size()));
  return validity_.append(false);
}

template <class O>
Result<ArrayDataPtr> BaseBinaryBuilder<O>::finish_impl(BufferPtr validity, int64_t length,
                                                       int64_t null_count) {
  // Offsets are finished before data because the end offset is data_'s current size.
  UTIL_ASSIGN_OR_RETURN(auto offsets, offsets_.finish(data_.size()));
  UTIL_ASSIGN_OR_RETURN(auto data, data_.finish());
  return ArrayData::make(type(), length,
                         {std::move(validity), std::move(offsets), std::move(data)},
                         null_count);
}

template class BaseBinaryBuilder<int32_t>;
template class BaseBinaryBuilder<int64_t>;

// --- BaseListBuilder --------------------------------------------------------------

// The builder's type is computed in the base initialiser, while `values` is
// still intact (argument evaluation order would not guarantee that when
// delegating).
template <class O>
BaseListBuilder<O>::BaseListBuilder(std::unique_ptr<ArrayBuilder> values, ItemField item)
    : ArrayBuilder(std::is_same_v<O, int32_t> ? list(item_field(item, *values))
                                              : large_list(item_field(item, *values))),
      values_(std::move(values)) {}

template <class O>
BaseListBuilder<O>::BaseListBuilder(TypePtr list_type,
                                    std::unique_ptr<ArrayBuilder> values)
    : ArrayBuilder(std::move(list_type)), values_(std::move(values)) {}

template <class O>
Status BaseListBuilder<O>::start_entry(bool valid) {
  // The start is the values builder's length now, so items must be appended after opening the
  // entry. Opening entry 0 records 0; after two items, opening entry 1 records 2.
  UTIL_TRY(offsets_.append(values_->length()));
  return validity_.append(valid);
}

template <class O>
Status BaseListBuilder<O>::append() {
  return start_entry(true);
}

template <class O>
Status BaseListBuilder<O>::append_null() {
  return start_entry(false);
}

template <class O>
Result<ArrayDataPtr> BaseListBuilder<O>::finish_impl(BufferPtr validity, int64_t length,
                                                     int64_t null_count) {
  // Offsets are closed at the values length before the values builder is finished and reset.
  UTIL_ASSIGN_OR_RETURN(auto offsets, offsets_.finish(values_->length()));
  UTIL_ASSIGN_OR_RETURN(auto values, values_->finish());
  // The values become a child array rather than a buffer of the list.
  return ArrayData::make(type(), length, {std::move(validity), std::move(offsets)},
                         null_count, 0, {std::move(values)});
}

template class BaseListBuilder<int32_t>;
template class BaseListBuilder<int64_t>;

// --- StructBuilder ----------------------------------------------------------------

StructBuilder::StructBuilder(std::vector<FieldPtr> fields,
                             std::vector<std::unique_ptr<ArrayBuilder>> field_builders)
    : NestedBuilder(struct_(std::move(fields)), std::move(field_builders)) {}

// Children are untouched here; the caller must append one value to every field builder.
Status StructBuilder::append() { return validity_.append(true); }

Status StructBuilder::append_null() {
  // A null row appends a null to every field so child lengths keep matching the struct's row
  // count.
  for (auto& builder : children_) UTIL_TRY(builder->append_null());
  return validity_.append(false);
}

Result<ArrayDataPtr> StructBuilder::finish_impl(BufferPtr validity, int64_t length,
                                                int64_t null_count) {
  UTIL_ASSIGN_OR_RETURN(auto children, finish_children());
  for (size_t i = 0; i < children.size(); ++i) {
    // A field that missed a value after append(), or got an extra one, is reported here by name.
    if (children[i]->length != length) {
      return invalid("struct field '" + type()->child(static_cast<int>(i))->name() +
                     "' has " + std::to_string(children[i]->length) +
                     " values but the struct has " + std::to_string(length) + " rows");
    }
  }
  return ArrayData::make(type(), length, {std::move(validity)}, null_count, 0,
                         std::move(children));
}

// --- DenseUnionBuilder -------------------------------------------------------------

DenseUnionBuilder::DenseUnionBuilder(
    std::vector<FieldPtr> fields,
    std::vector<std::unique_ptr<ArrayBuilder>> child_builders,
    std::vector<int8_t> type_codes)
    : NestedBuilder(dense_union(std::move(fields), std::move(type_codes)),
                    std::move(child_builders)) {}

Status DenseUnionBuilder::append(int child_index) {
  // Indices outside the children fail before anything is recorded.
  if (child_index < 0 || child_index >= num_children()) {
    return invalid("union has no child " + std::to_string(child_index));
  }
  // The offset is the child's current length, the index of the value the caller appends next.
  const int64_t position = children_[child_index]->length();
  if (position > std::numeric_limits<int32_t>::max()) {
    return fail(Error::Code::OutOfMemory, "union child " + std::to_string(child_index) +
                                              " is too long for 32-bit offsets");
  }
  // The recorded type id is the type's code for this child, which differs from the index when
  // codes were given.
  UTIL_TRY(type_ids_.append_value(type()->type_codes()[child_index]));
  UTIL_TRY(offsets_.append_value(static_cast<int32_t>(position)));
  return validity_.append(true);
}

Status DenseUnionBuilder::append_null() {
  // The null lives in child 0; append(0) marks the union slot valid, so the union's own null count
  // stays 0.
  if (children_.empty()) return invalid("union without children cannot hold a null");
  UTIL_TRY(append(0));
  // The child's null is appended after append(0), so the recorded offset points at it.
  return children_[0]->append_null();
}

Result<ArrayDataPtr> DenseUnionBuilder::finish_impl(BufferPtr /*validity*/,
                                                    int64_t length,
                                                    int64_t /*null_count*/) {
  UTIL_ASSIGN_OR_RETURN(auto children, finish_children());
  UTIL_ASSIGN_OR_RETURN(auto type_ids, type_ids_.finish());
  UTIL_ASSIGN_OR_RETURN(auto offsets, offsets_.finish());
  // The validity and null count are dropped: a dense union's buffers are type ids and offsets,
  // with null count 0.
  return ArrayData::make(type(), length, {std::move(type_ids), std::move(offsets)}, 0, 0,
                         std::move(children));
}

// --- MapBuilder -------------------------------------------------------------------

MapBuilder::MapBuilder(std::unique_ptr<ArrayBuilder> keys,
                       std::unique_ptr<ArrayBuilder> items, bool keys_sorted,
                       bool items_nullable)
    : ArrayBuilder(
          map(keys->type(), field("value", items->type(), items_nullable), keys_sorted)),
      keys_(std::move(keys)),
      items_(std::move(items)) {}

MapBuilder::MapBuilder(TypePtr map_type, std::unique_ptr<ArrayBuilder> keys,
                       std::unique_ptr<ArrayBuilder> items)
    : ArrayBuilder(std::move(map_type)),
      keys_(std::move(keys)),
      items_(std::move(items)) {}

Status MapBuilder::start_entry(bool valid) {
  // The entry start is the keys length, so keys and items are appended after opening the entry.
  UTIL_TRY(offsets_.append(keys_->length()));
  return validity_.append(valid);
}

Status MapBuilder::append() { return start_entry(true); }

Status MapBuilder::append_null() { return start_entry(false); }

Result<ArrayDataPtr> MapBuilder::finish_impl(BufferPtr validity, int64_t length,
                                             int64_t null_count) {
  const int64_t entries = keys_->length();
  // Keys and items are compared before the offsets and children are finished.
  if (items_->length() != entries) {
    return invalid("map has " + std::to_string(entries) + " keys but " +
                   std::to_string(items_->length()) + " items");
  }
  UTIL_ASSIGN_OR_RETURN(auto offsets, offsets_.finish(entries));
  UTIL_ASSIGN_OR_RETURN(auto keys, keys_->finish());
  UTIL_ASSIGN_OR_RETURN(auto items, items_->finish());
  // Null keys are rejected only after both children were finished.
  if (keys->null_count() != 0) return invalid("map keys must not be null");
  // The entries struct has no validity buffer, one row per key, and keys and items as children.
  auto entries_array = ArrayData::make(type()->value_field()->type(), entries, {nullptr},
                                       0, 0, {std::move(keys), std::move(items)});
  return ArrayData::make(type(), length, {std::move(validity), std::move(offsets)},
                         null_count, 0, {std::move(entries_array)});
}

// --- make_builder -----------------------------------------------------------------

namespace {

// Each field's builder is made from its type; names and nullability stay with the fields passed to
// the constructor.
Result<std::vector<std::unique_ptr<ArrayBuilder>>> builders_for(
    const std::vector<FieldPtr>& fields) {
  std::vector<std::unique_ptr<ArrayBuilder>> builders;
  builders.reserve(fields.size());
  for (const auto& f : fields) {
    UTIL_ASSIGN_OR_RETURN(auto builder, make_builder(f->type()));
    builders.push_back(std::move(builder));
  }
  return builders;
}

template <class T>
std::unique_ptr<ArrayBuilder> numeric(const TypePtr& type) {
  return std::make_unique<NumericBuilder<T>>(type);
}

}  // namespace

Result<std::unique_ptr<ArrayBuilder>> make_builder(const TypePtr& type) {
  switch (type->id()) {
    case TypeId::Bool:
      // Bool ignores `type` and uses boolean() from the builder's constructor.
      return std::unique_ptr<ArrayBuilder>(new BooleanBuilder());
    case TypeId::Int8:
      return numeric<int8_t>(type);
    case TypeId::Int16:
      return numeric<int16_t>(type);
    case TypeId::Int32:
    // Types of the same width share a numeric builder, but the given type is kept, so a Date32
    // column stays Date32.
    case TypeId::Date32:
    case TypeId::Time32:
      return numeric<int32_t>(type);
    case TypeId::Int64:
    case TypeId::Date64:
    case TypeId::Time64:
    case TypeId::Timestamp:
    case TypeId::Duration:
      return numeric<int64_t>(type);
    case TypeId::UInt8:
      return numeric<uint8_t>(type);
    case TypeId::UInt16:
    // Float16 values are built through uint16 storage of the same width.
    case TypeId::Float16:
      return numeric<uint16_t>(type);
    case TypeId::UInt32:
      return numeric<uint32_t>(type);
    case TypeId::UInt64:
      return numeric<uint64_t>(type);
    case TypeId::Float32:
      return numeric<float>(type);
    case TypeId::Float64:
      return numeric<double>(type);
    case TypeId::Utf8:
      // Binary and string builders use their fixed default type rather than `type`.
      return std::unique_ptr<ArrayBuilder>(new StringBuilder());
    case TypeId::Binary:
      return std::unique_ptr<ArrayBuilder>(new BinaryBuilder());
    case TypeId::LargeUtf8:
      return std::unique_ptr<ArrayBuilder>(new LargeStringBuilder());
    case TypeId::LargeBinary:
      return std::unique_ptr<ArrayBuilder>(new LargeBinaryBuilder());
    case TypeId::List:
    case TypeId::LargeList: {
      // The values builder is built from the item type, and the list keeps the given type, so the
      // item's name and nullability are preserved.
      UTIL_ASSIGN_OR_RETURN(auto values, make_builder(type->value_field()->type()));
      if (type->id() == TypeId::List) {
        return std::unique_ptr<ArrayBuilder>(new ListBuilder(type, std::move(values)));
      }
      return std::unique_ptr<ArrayBuilder>(new LargeListBuilder(type, std::move(values)));
    }
    case TypeId::Struct: {
      UTIL_ASSIGN_OR_RETURN(auto children, builders_for(type->children()));
      return std::unique_ptr<ArrayBuilder>(
          new StructBuilder(type->children(), std::move(children)));
    }
    case TypeId::DenseUnion: {
      UTIL_ASSIGN_OR_RETURN(auto children, builders_for(type->children()));
      return std::unique_ptr<ArrayBuilder>(new DenseUnionBuilder(
          type->children(), std::move(children), type->type_codes()));
    }
    case TypeId::Map: {
      // The map's value field is the entries struct, whose child 0 holds keys and child 1 holds
      // items.
      const auto& entries = type->value_field()->type();
      UTIL_ASSIGN_OR_RETURN(auto keys, make_builder(entries->child(0)->type()));
      UTIL_ASSIGN_OR_RETURN(auto items, make_builder(entries->child(1)->type()));
      return std::unique_ptr<ArrayBuilder>(
          new MapBuilder(type, std::move(keys), std::move(items)));
    }
    default:
      // Any type id not listed above fails as NotImplemented.
      return fail(Error::Code::NotImplemented, "no builder for " + type->to_string());
  }
}

}  // namespace columnar
