// Structural validation of array data from untrusted producers.
#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "columnar/array_data.h"

namespace columnar {
namespace {

// Produces the type's text plus " array", for example "int32 array"; array.type must be set.
std::string describe(const ArrayData& array) {
  return array.type->to_string() + " array";
}

// Every validation failure passes through here, giving messages such as "invalid utf8 array:
// offsets decrease".
util::Err<Error> bad(const ArrayData& array, const std::string& problem) {
  return invalid("invalid " + describe(array) + ": " + problem);
}

// A null buffer slot counts as zero bytes, so any positive size requirement on it fails.
int64_t buffer_size(const ArrayData& array, int index) {
  const auto& buffer = array.buffers[index];
  return buffer ? buffer->size() : 0;
}

// Requires buffer `index` to hold at least `bytes` bytes.
Status require_bytes(const ArrayData& array, int index, int64_t bytes, const char* what) {
  // A zero-byte requirement accepts an absent buffer; any positive requirement needs a buffer with
  // non-null data.
  if (bytes > 0 && (!array.buffers[index] || array.buffers[index]->data() == nullptr)) {
    return bad(array, std::string(what) + " buffer is missing");
  }
  if (buffer_size(array, index) < bytes) {
    return bad(array, std::string(what) + " buffer holds " +
                          std::to_string(buffer_size(array, index)) + " bytes, needs " +
                          std::to_string(bytes));
  }
  return {};
}

// Checked `a * b` for non-negative sizes.
Result<int64_t> multiply(const ArrayData& array, int64_t a, int64_t b) {
  // Dividing avoids computing an overflowing product. For example, with b = 8, any a above max / 8
  // is rejected.
  if (b != 0 && a > std::numeric_limits<int64_t>::max() / b)
    return bad(array, "size overflow");
  return a * b;
}

// Offsets [offset, offset + length] of buffer `index` must be non-decreasing,
// start at 0 or more and end within `limit`.
template <class O>
Status check_offsets(const ArrayData& array, int index, int64_t limit, const char* what) {
  const int64_t end = array.offset + array.length;
  // An empty array may omit its offsets buffer; if a buffer is present, it must still hold one
  // entry.
  if (array.length == 0 && buffer_size(array, index) == 0) return {};
  // Needs end + 1 entries: offset 2 and length 3 give end 5, so six int32 offsets, or 24 bytes.
  UTIL_ASSIGN_OR_RETURN(int64_t bytes, multiply(array, end + 1, sizeof(O)));
  UTIL_TRY(require_bytes(array, index, bytes, "offsets"));
  const O* offsets = array.buffers[index]->data_as<O>();
  // Only the first checked offset is tested for sign; the non-decreasing loop keeps every later
  // offset at or above it.
  if (offsets[array.offset] < 0) return bad(array, "negative offset");
  for (int64_t i = array.offset; i < end; ++i) {
    if (offsets[i + 1] < offsets[i]) return bad(array, "offsets decrease");
  }
  // The last offset bounds all the others, so checking it against the data or child size covers
  // every slot.
  if (static_cast<int64_t>(offsets[end]) > limit) {
    return bad(array, "offsets reach " + std::to_string(offsets[end]) + " but the " +
                          what + " holds " + std::to_string(limit));
  }
  return {};
}

// List views: every (offset, size) pair must lie within the child.
template <class O>
Status check_list_views(const ArrayData& array, int64_t child_length) {
  const int64_t end = array.offset + array.length;
  // List views need one offset and one size per slot, not end + 1 entries.
  UTIL_ASSIGN_OR_RETURN(int64_t bytes, multiply(array, end, sizeof(O)));
  UTIL_TRY(require_bytes(array, 1, bytes, "offsets"));
  UTIL_TRY(require_bytes(array, 2, bytes, "sizes"));
  if (array.length == 0) return {};
  const O* offsets = array.buffers[1]->data_as<O>();
  const O* sizes = array.buffers[2]->data_as<O>();
  for (int64_t i = array.offset; i < end; ++i) {
    // Comparing the size against child_length minus the offset avoids a sum that could overflow.
    // For example, child_length 10 and offset 7 allow sizes up to 3.
    if (offsets[i] < 0 || sizes[i] < 0 ||
        static_cast<int64_t>(offsets[i]) > child_length ||
        static_cast<int64_t>(sizes[i]) >
            child_length - static_cast<int64_t>(offsets[i])) {
      return bad(array, "list view entry " + std::to_string(i) + " is out of bounds");
    }
  }
  return {};
}

Status check_views(const ArrayData& array) {
  const int64_t end = array.offset + array.length;
  // Each view takes 16 bytes.
  UTIL_ASSIGN_OR_RETURN(int64_t bytes, multiply(array, end, 16));
  UTIL_TRY(require_bytes(array, 1, bytes, "views"));
  if (array.length == 0) return {};
  const uint8_t* views = array.buffers[1]->data();
  // Buffers 0 and 1 hold validity and views; every later buffer is a data buffer.
  const int64_t data_buffers = static_cast<int64_t>(array.buffers.size()) - 2;
  for (int64_t i = array.offset; i < end; ++i) {
    int32_t size, buffer_index, offset;
    // Fields are read through memcpy, so the view buffer need not be aligned. Bytes 0 to 3 hold
    // the length.
    std::memcpy(&size, views + i * 16, 4);
    if (size < 0) return bad(array, "negative view length");
    // Values of 12 bytes or fewer are stored inside the view and reference no data buffer.
    if (size <= 12) continue;  // stored inline
    // Bytes 8 to 11 select a data buffer, and bytes 12 to 15 give the offset within it.
    std::memcpy(&buffer_index, views + i * 16 + 8, 4);
    std::memcpy(&offset, views + i * 16 + 12, 4);
    // The sum is taken in int64, so offset plus size cannot overflow int32.
    if (buffer_index < 0 || buffer_index >= data_buffers || offset < 0 ||
        static_cast<int64_t>(offset) + size > buffer_size(array, 2 + buffer_index)) {
      return bad(array, "view " + std::to_string(i) + " points outside its data buffer");
    }
  }
  return {};
}

template <class I>
Status check_indices(const ArrayData& array, int64_t dictionary_length) {
  if (array.length == 0) return {};
  const I* indices = array.values<I>();
  for (int64_t i = 0; i < array.length; ++i) {
    // Null slots are skipped, so their stored index values are never range-checked.
    if (!array.is_valid(i)) continue;
    const auto index = indices[i];
    if (index < 0 || static_cast<int64_t>(index) >= dictionary_length) {
      return bad(array, "dictionary index " + std::to_string(index) + " out of range");
    }
  }
  return {};
}

template <class R>
Status check_run_ends(const ArrayData& array, const ArrayData& run_ends) {
  // Zero runs are accepted only when the array is empty.
  if (run_ends.length == 0) {
    if (array.length > 0) return bad(array, "no runs for a non-empty array");
    return {};
  }
  const R* ends = run_ends.values<R>();
  // Starting previous at 0 forces the first run end to be strictly positive.
  int64_t previous = 0;
  for (int64_t i = 0; i < run_ends.length; ++i) {
    if (static_cast<int64_t>(ends[i]) <= previous) {
      return bad(array, "run ends must be positive and increasing");
    }
    previous = ends[i];
  }
  // The last run end must reach offset + length. For example, ends {3, 5, 9} cover offset 2 with
  // length 6 (end 8), but not length 8 (end 10).
  if (array.length > 0 && previous < array.offset + array.length) {
    return bad(array, "run ends stop before the array's end");
  }
  return {};
}

Status check_child_types(const ArrayData& array) {
  const DataType& type = *array.type;
  // Checks the child count and each child's type against the type's child fields; names and
  // nullability are not compared here.
  if (array.children.size() != type.children().size()) {
    return bad(array, "has " + std::to_string(array.children.size()) +
                          " children, needs " + std::to_string(type.children().size()));
  }
  for (size_t i = 0; i < array.children.size(); ++i) {
    const auto& child = array.children[i];
    if (!child) return bad(array, "child " + std::to_string(i) + " is missing");
    if (!equals(child->type, type.child(static_cast<int>(i))->type())) {
      return bad(array,
                 "child " + std::to_string(i) + " has type " + child->type->to_string());
    }
  }
  return {};
}

Status validate_layout(const ArrayData& array);

Status check_union(const ArrayData& array) {
  const DataType& type = *array.type;
  const int64_t end = array.offset + array.length;
  // Type ids take one byte per slot, so end bytes are needed.
  UTIL_TRY(require_bytes(array, 0, end, "type ids"));
  const int8_t* type_ids = array.length ? array.buffers[0]->data_as<int8_t>() : nullptr;
  // Child index per type code, -1 for codes the type does not name.
  int child_of_code[128];
  // The table is indexed by non-negative int8 codes, 0 to 127. If two children share a code, the
  // later child wins.
  std::fill(std::begin(child_of_code), std::end(child_of_code), -1);
  for (int c = 0; c < type.num_children(); ++c) {
    const int8_t code = type.type_codes()[c];
    if (code < 0) return bad(array, "negative type code");
    child_of_code[code] = c;
  }
  const int32_t* offsets = nullptr;
  if (type.id() == TypeId::DenseUnion) {
    UTIL_ASSIGN_OR_RETURN(int64_t bytes, multiply(array, end, 4));
    UTIL_TRY(require_bytes(array, 1, bytes, "offsets"));
    // Dense unions read one int32 offset per slot into the child chosen by that slot's type id.
    if (array.length) offsets = array.buffers[1]->data_as<int32_t>();
  } else {
    // Sparse unions read every child at the parent's slot, so each child must be at least end
    // long. Children are non-null here because validate ran check_child_types first.
    for (const auto& child : array.children) {
      if (child->length < end) return bad(array, "a child is shorter than the union");
    }
  }
  for (int64_t i = array.offset; i < end; ++i) {
    const int8_t code = type_ids[i];
    // Negative ids never name a child and would index outside the table, so they map straight to
    // -1.
    const int c = code < 0 ? -1 : child_of_code[code];
    if (c < 0) return bad(array, "unknown type id " + std::to_string(code));
    if (offsets && (offsets[i] < 0 || offsets[i] >= array.children[c]->length)) {
      return bad(array, "offset " + std::to_string(offsets[i]) + " out of range");
    }
  }
  return {};
}

Status check_dictionary(const ArrayData& array) {
  const DataType& type = *array.type;
  if (!array.dictionary) return bad(array, "dictionary is missing");
  // The dictionary's type must equal the declared value type before the dictionary's contents are
  // validated recursively.
  if (!equals(array.dictionary->type, type.value_type())) {
    return bad(array, "dictionary has type " + array.dictionary->type->to_string());
  }
  UTIL_TRY(validate(*array.dictionary));
  const int64_t n = array.dictionary->length;
  // Only the eight integer ids are accepted as index types; each instantiation reads indices at
  // that width.
  switch (type.index_type()->id()) {
    case TypeId::Int8:
      return check_indices<int8_t>(array, n);
    case TypeId::Int16:
      return check_indices<int16_t>(array, n);
    case TypeId::Int32:
      return check_indices<int32_t>(array, n);
    case TypeId::Int64:
      return check_indices<int64_t>(array, n);
    case TypeId::UInt8:
      return check_indices<uint8_t>(array, n);
    case TypeId::UInt16:
      return check_indices<uint16_t>(array, n);
    case TypeId::UInt32:
      return check_indices<uint32_t>(array, n);
    case TypeId::UInt64:
      return check_indices<uint64_t>(array, n);
    default:
      return bad(array, "dictionary index type must be an integer");
  }
}

Status check_run_end_encoded(const ArrayData& array) {
  // children[0] holds the run ends and children[1] the values; check_child_types has already
  // confirmed that both exist.
  const ArrayData& run_ends = *array.children[0];
  // Every run end must be non-null, since a null one gives no position for its run.
  if (run_ends.null_count() != 0) return bad(array, "run ends hold nulls");
  if (array.children[1]->length < run_ends.length) {
    return bad(array, "fewer values than runs");
  }
  switch (run_ends.type->id()) {
    case TypeId::Int16:
      return check_run_ends<int16_t>(array, run_ends);
    case TypeId::Int32:
      return check_run_ends<int32_t>(array, run_ends);
    case TypeId::Int64:
      return check_run_ends<int64_t>(array, run_ends);
    default:
      return bad(array, "run ends must be int16, int32 or int64");
  }
}

Status validate_layout(const ArrayData& array) {
  const DataType& type = *array.type;
  const int64_t end = array.offset + array.length;
  // The first child's length, or 0 when there is no first child, bounds the list offsets and views
  // below.
  const int64_t child_length =
      array.children.empty() || !array.children[0] ? 0 : array.children[0]->length;
  if (type.id() == TypeId::Dictionary) {
    // The indices are first validated as a plain array of the index type; only then is the
    // dictionary itself checked.
    UTIL_TRY(validate(*array.with_type(type.index_type())));
    return check_dictionary(array);
  }
  if (type.is_fixed_width()) {
    // Bit widths cover bool bitmaps too. Bool with offset 3 and length 10 needs 13 bits, or 2
    // bytes; int32 with end 5 needs 160 bits, or 20 bytes.
    const int64_t bits = type.bit_width();
    // Only fixed-size binary with a negative byte_width can produce a negative width here.
    if (bits < 0) return bad(array, "negative byte width");
    UTIL_ASSIGN_OR_RETURN(int64_t total_bits, multiply(array, end, bits));
    return require_bytes(array, 1, bitmap::bytes_for_bits(total_bits), "values");
  }
  switch (type.id()) {
    case TypeId::Null:
      return {};
    case TypeId::Binary:
    case TypeId::Utf8:
      // The bound is the data buffer's actual size, so offsets past its end are caught.
      return check_offsets<int32_t>(array, 1, buffer_size(array, 2), "data buffer");
    case TypeId::LargeBinary:
    case TypeId::LargeUtf8:
      return check_offsets<int64_t>(array, 1, buffer_size(array, 2), "data buffer");
    case TypeId::BinaryView:
    case TypeId::Utf8View:
      return check_views(array);
    case TypeId::List:
    case TypeId::Map:
      // Map uses the list layout, with offsets into its entries child.
      return check_offsets<int32_t>(array, 1, child_length, "child");
    case TypeId::LargeList:
      return check_offsets<int64_t>(array, 1, child_length, "child");
    case TypeId::ListView:
      return check_list_views<int32_t>(array, child_length);
    case TypeId::LargeListView:
      return check_list_views<int64_t>(array, child_length);
    case TypeId::FixedSizeList: {
      if (type.list_size() < 0) return bad(array, "negative list size");
      // The child must hold list_size items for every slot up to end; for example, end 4 and list
      // size 3 need 12.
      UTIL_ASSIGN_OR_RETURN(int64_t needed, multiply(array, end, type.list_size()));
      if (child_length < needed) return bad(array, "child is too short");
      return {};
    }
    case TypeId::Struct:
      for (const auto& child : array.children) {
        if (child->length < end) return bad(array, "a child is shorter than the struct");
      }
      return {};
    case TypeId::SparseUnion:
    case TypeId::DenseUnion:
      return check_union(array);
    case TypeId::RunEndEncoded:
      return check_run_end_encoded(array);
    default:
      // Any id not handled above is rejected rather than accepted unchecked.
      return bad(array, "unsupported type");
  }
}

}  // namespace

Status validate(const ArrayData& array) {
  if (!array.type) return invalid("invalid array: no type");
  const DataType& type = *array.type;
  // Requires offset + length + 1 to fit in int64, because offset-based layouts read one entry past
  // the end.
  if (array.length < 0 || array.offset < 0 ||
      array.length > std::numeric_limits<int64_t>::max() - array.offset - 1) {
    return bad(array, "invalid length " + std::to_string(array.length) + " or offset " +
                          std::to_string(array.offset));
  }
  const int64_t null_count = array.raw_null_count();
  // Allows the unknown-count marker or a count from 0 to length.
  if (null_count < kUnknownNullCount || null_count > array.length) {
    return bad(array, "null count " + std::to_string(null_count) + " out of range");
  }
  const int needed = fixed_buffer_count(type);
  const bool is_view = type.id() == TypeId::BinaryView || type.id() == TypeId::Utf8View;
  // View types need at least the fixed buffers plus any number of data buffers; every other type
  // needs exactly the fixed count.
  if (is_view ? static_cast<int>(array.buffers.size()) < needed
              : static_cast<int>(array.buffers.size()) != needed) {
    return bad(array, "has " + std::to_string(array.buffers.size()) + " buffers, needs " +
                          std::to_string(needed));
  }
  // A validity bitmap is optional, but when present it must cover offset + length bits. Without
  // one, only a zero or unknown null count is allowed, except for the null type.
  if (has_validity_buffer(type.id()) && !array.buffers.empty() && array.buffers[0]) {
    UTIL_TRY(require_bytes(array, 0, bitmap::bytes_for_bits(array.offset + array.length),
                           "validity"));
  } else if (type.id() != TypeId::Null && null_count > 0) {
    return bad(array, "nulls without a validity buffer");
  }
  if (type.id() == TypeId::Dictionary) {
    // Dictionary values live in array.dictionary, never in children.
    if (!array.children.empty()) return bad(array, "dictionary array with children");
  } else {
    UTIL_TRY(check_child_types(array));
    // Children are validated before the layout checks, so those checks can rely on each child's
    // length and buffers.
    for (const auto& child : array.children) UTIL_TRY(validate(*child));
  }
  return validate_layout(array);
}

}  // namespace columnar
