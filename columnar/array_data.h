// The physical description of one array: a type, a length, an offset into its
// buffers, a null count and the shared buffers, child arrays and dictionary.
//
// Buffer layout per type (index: content; a null validity buffer means "no nulls"):
//   Null: none
//   fixed width (bool, ints, floats, decimals, temporal, fixed-size binary):
//     0 validity, 1 values
//   Binary, Utf8 (int32 offsets), LargeBinary, LargeUtf8 (int64 offsets):
//     0 validity, 1 offsets, 2 data
//   BinaryView, Utf8View: 0 validity, 1 views, 2.. variadic data buffers
//   List, Map (int32 offsets), LargeList (int64): 0 validity, 1 offsets; child 0
//   ListView, LargeListView: 0 validity, 1 offsets, 2 sizes; child 0
//   FixedSizeList: 0 validity; child 0
//   Struct: 0 validity; one child per field
//   SparseUnion: 0 type ids (int8); one child per field
//   DenseUnion: 0 type ids (int8), 1 offsets (int32); one child per field
//   Dictionary: the index type's layout, plus `dictionary` (the values)
//   RunEndEncoded: none; child 0 run ends, child 1 values
//
// `offset` applies to the array's own buffers. Children of structs, sparse
// unions and fixed-size lists are addressed through it too (slot i of a struct
// is slot offset + i of each child; a slice does not slice its children), while
// lists, maps and dense unions reach their children through their offsets.
//
// `ArrayDataPtr` values are immutable and shared; slicing and re-typing make new
// descriptions over the same buffers.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "columnar/bitmap.h"
#include "columnar/buffer.h"
#include "columnar/status.h"
#include "columnar/type.h"

namespace columnar {

inline constexpr int64_t kUnknownNullCount = -1;

struct ArrayData;
using ArrayDataPtr = std::shared_ptr<const ArrayData>;

struct ArrayData {
  TypePtr type;
  int64_t length = 0;
  int64_t offset = 0;
  std::vector<BufferPtr> buffers;
  std::vector<ArrayDataPtr> children;
  ArrayDataPtr dictionary;

  ArrayData() = default;
  ArrayData(TypePtr type, int64_t length, std::vector<BufferPtr> buffers,
            int64_t null_count = kUnknownNullCount, int64_t offset = 0,
            std::vector<ArrayDataPtr> children = {}, ArrayDataPtr dictionary = {});
  ArrayData(const ArrayData& other);
  ArrayData& operator=(const ArrayData& other);

  static ArrayDataPtr make(TypePtr type, int64_t length, std::vector<BufferPtr> buffers,
                           int64_t null_count = kUnknownNullCount, int64_t offset = 0,
                           std::vector<ArrayDataPtr> children = {},
                           ArrayDataPtr dictionary = {});

  // The number of nulls, counted from the validity bitmap (and cached) when it
  // was given as unknown. Types without a validity buffer report 0, except Null,
  // whose every slot is null.
  int64_t null_count() const;
  // The stored value, possibly kUnknownNullCount.
  int64_t raw_null_count() const { return null_count_.load(std::memory_order_relaxed); }
  void set_null_count(int64_t n) { null_count_.store(n, std::memory_order_relaxed); }

  // The validity bitmap or null (no nulls, or a type without one).
  const uint8_t* validity() const;
  bool is_valid(int64_t i) const;
  bool is_null(int64_t i) const { return !is_valid(i); }

  // Element `i` (relative to `offset`) of buffer `b` viewed as T.
  template <class T>
  const T* values(int b = 1) const {
    return buffers[b]->data_as<T>() + offset;
  }
  template <class T>
  T value(int64_t i) const {
    return values<T>()[i];
  }
  bool bool_value(int64_t i) const {
    return bitmap::get_bit(buffers[1]->data(), offset + i);
  }
  // Binary, Utf8 and their large forms.
  std::string_view string_value(int64_t i) const;
  // Start and end of list entry `i` in the child (List, LargeList, Map,
  // FixedSizeList).
  std::pair<int64_t, int64_t> list_range(int64_t i) const;

  // --- Zero-copy derivations -------------------------------------------------
  // Rows [offset, offset + length) of this array; the range must lie within it.
  ArrayDataPtr slice(int64_t offset, int64_t length) const;
  // The same buffers and children described under another type.
  ArrayDataPtr with_type(TypePtr type) const;
  // The same array without its validity buffer (null count 0).
  ArrayDataPtr without_validity() const;
  ArrayDataPtr with_children(std::vector<ArrayDataPtr> children) const;

 private:
  mutable std::atomic<int64_t> null_count_{kUnknownNullCount};
};

// Whether the type's layout starts with a validity buffer.
bool has_validity_buffer(TypeId id);
// The number of buffers of the layout above (for views: the fixed ones, 2).
int fixed_buffer_count(const DataType& type);

// Checks that buffers, children and the dictionary fit the type, the length and
// the offset, recursively, so that reading any slot stays in bounds: buffer
// count and sizes, offsets monotonic and within the data, union type ids and
// dense offsets, dictionary indices, view references and run ends. Meant for
// foreign input (imported C arrays, IPC messages); an error names the problem.
Status validate(const ArrayData& array);

// Bytes held by the array: every buffer's capacity, children and dictionary
// included, shared buffers counted in full.
int64_t memory_size(const ArrayData& array);

}  // namespace columnar
