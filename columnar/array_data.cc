/*
 * Implements the array description declared alongside it. Construction and copying carry the
 * atomic null count by hand. Accessors read slots through the offset and the layout's buffer
 * indices. Each derivation copies the description, shares its buffers and changes one part. The
 * null count is worked out lazily from the validity bitmap and cached in place, even through a
 * const pointer, so later reads skip the bit scan.
 */
#include "columnar/array_data.h"

#include <cassert>

namespace columnar {

ArrayData::ArrayData(TypePtr type_in, int64_t length_in,
                     std::vector<BufferPtr> buffers_in, int64_t null_count,
                     int64_t offset_in, std::vector<ArrayDataPtr> children_in,
                     ArrayDataPtr dictionary_in)
    : type(std::move(type_in)),
      length(length_in),
      offset(offset_in),
      buffers(std::move(buffers_in)),
      children(std::move(children_in)),
      dictionary(std::move(dictionary_in)),
      null_count_(null_count) {}

// std::atomic cannot be copied, so this copy and the assignment below pass the null count through
// raw_null_count, which keeps it unknown if it was unknown.
ArrayData::ArrayData(const ArrayData& other)
    : type(other.type),
      length(other.length),
      offset(other.offset),
      buffers(other.buffers),
      children(other.children),
      dictionary(other.dictionary),
      null_count_(other.raw_null_count()) {}

ArrayData& ArrayData::operator=(const ArrayData& other) {
  type = other.type;
  length = other.length;
  offset = other.offset;
  buffers = other.buffers;
  children = other.children;
  dictionary = other.dictionary;
  set_null_count(other.raw_null_count());
  return *this;
}

ArrayDataPtr ArrayData::make(TypePtr type, int64_t length, std::vector<BufferPtr> buffers,
                             int64_t null_count, int64_t offset,
                             std::vector<ArrayDataPtr> children,
                             ArrayDataPtr dictionary) {
  return std::make_shared<const ArrayData>(std::move(type), length, std::move(buffers),
                                           null_count, offset, std::move(children),
                                           std::move(dictionary));
}

bool has_validity_buffer(TypeId id) {
  switch (id) {
    case TypeId::Null:
    case TypeId::SparseUnion:
    case TypeId::DenseUnion:
    case TypeId::RunEndEncoded:
      return false;
    default:
      return true;
  }
}

// Dictionary arrays use their index type's layout, so the count recurses into it; the default of 2
// covers fixed-width types, lists, maps, views and dense unions.
int fixed_buffer_count(const DataType& type) {
  switch (type.id()) {
    case TypeId::Null:
    case TypeId::RunEndEncoded:
      return 0;
    case TypeId::Struct:
    case TypeId::FixedSizeList:
    case TypeId::SparseUnion:
      return 1;
    case TypeId::Binary:
    case TypeId::Utf8:
    case TypeId::LargeBinary:
    case TypeId::LargeUtf8:
    case TypeId::ListView:
    case TypeId::LargeListView:
      return 3;
    case TypeId::Dictionary:
      return fixed_buffer_count(*type.index_type());
    default:
      return 2;
  }
}

const uint8_t* ArrayData::validity() const {
  if (!has_validity_buffer(type->id()) || buffers.empty() || !buffers[0]) return nullptr;
  return buffers[0]->data();
}

// The result depends only on the array, so callers racing here all store the same count. For
// example, length 10 with 7 set bits in [offset, offset + 10) gives 3 nulls.
int64_t ArrayData::null_count() const {
  int64_t count = raw_null_count();
  if (count != kUnknownNullCount) return count;
  if (type->id() == TypeId::Null) {
    count = length;
  } else if (const uint8_t* bits = validity()) {
    count = length - bitmap::count_set_bits(bits, offset, length);
  } else {
    count = 0;
  }
  null_count_.store(count, std::memory_order_relaxed);
  return count;
}

// Without a bitmap, every slot of a non-Null type counts as valid; bit positions add the array's
// offset to i.
bool ArrayData::is_valid(int64_t i) const {
  if (type->id() == TypeId::Null) return false;
  const uint8_t* bits = validity();
  return bits == nullptr || bitmap::get_bit(bits, offset + i);
}

std::string_view ArrayData::string_value(int64_t i) const {
  // With no data buffer the base is an empty literal. Offsets come from buffer 1, shifted by the
  // array offset, so offsets [0, 3, 5] with i = 1 give 2 bytes starting at data + 3.
  const char* data = buffers[2] ? buffers[2]->data_as<char>() : "";
  if (type->id() == TypeId::LargeBinary || type->id() == TypeId::LargeUtf8) {
    const int64_t* offsets = values<int64_t>();
    return {data + offsets[i], static_cast<size_t>(offsets[i + 1] - offsets[i])};
  }
  const int32_t* offsets = values<int32_t>();
  return {data + offsets[i], static_cast<size_t>(offsets[i + 1] - offsets[i])};
}

std::pair<int64_t, int64_t> ArrayData::list_range(int64_t i) const {
  switch (type->id()) {
    case TypeId::FixedSizeList: {
      const int64_t size = type->list_size();
      // Child rows are scaled from the parent's offset: offset 2, size 3 and i = 1 give child rows
      // [9, 12).
      return {(offset + i) * size, (offset + i + 1) * size};
    }
    case TypeId::LargeList:
      return {values<int64_t>()[i], values<int64_t>()[i + 1]};
    default:
      return {values<int32_t>()[i], values<int32_t>()[i + 1]};
  }
}

ArrayDataPtr ArrayData::slice(int64_t slice_offset, int64_t slice_length) const {
  assert(slice_offset >= 0 && slice_length >= 0 && slice_offset + slice_length <= length);
  auto sliced = std::make_shared<ArrayData>(*this);
  sliced->offset = offset + slice_offset;
  sliced->length = slice_length;
  const bool keeps_all = slice_offset == 0 && slice_length == length;
  // The stored count carries over only for a full-range slice or a known zero. A count of 4 on a
  // partial slice, for example, becomes unknown and is recounted on demand.
  int64_t known = raw_null_count();
  if (!keeps_all && known != 0) known = kUnknownNullCount;
  // A slice of an array without nulls has none either; otherwise recount lazily.
  if (type->id() == TypeId::Null) known = slice_length;
  sliced->set_null_count(known);
  // Sparse union and struct children are indexed by the parent's offset, so they
  // are not sliced here; fixed-size lists likewise scale the parent's offset.
  return sliced;
}

ArrayDataPtr ArrayData::with_type(TypePtr new_type) const {
  auto copy = std::make_shared<ArrayData>(*this);
  copy->type = std::move(new_type);
  return copy;
}

ArrayDataPtr ArrayData::without_validity() const {
  auto copy = std::make_shared<ArrayData>(*this);
  // Only layouts that begin with a validity buffer lose buffer 0, so union type ids stay in place.
  if (!copy->buffers.empty() && has_validity_buffer(type->id()))
    copy->buffers[0] = nullptr;
  copy->set_null_count(0);
  return copy;
}

ArrayDataPtr ArrayData::with_children(std::vector<ArrayDataPtr> new_children) const {
  auto copy = std::make_shared<ArrayData>(*this);
  copy->children = std::move(new_children);
  return copy;
}

int64_t memory_size(const ArrayData& array) {
  // The description itself counts too, so that an array of many tiny children
  // does not look free.
  int64_t total = static_cast<int64_t>(sizeof(ArrayData));
  for (const auto& buffer : array.buffers) {
    if (buffer) total += buffer->capacity();
  }
  for (const auto& child : array.children) {
    if (child) total += memory_size(*child);
  }
  if (array.dictionary) total += memory_size(*array.dictionary);
  return total;
}

}  // namespace columnar
