/*
 * Builds a new array whose rows are those of `a` followed by those of `b`, as dictionary deltas
 * need. concatenate first checks that the two types are equal and joins the validity bitmaps once.
 * It then picks a helper by type id: bit copies for booleans, byte copies for fixed-width values,
 * and rebased offsets plus copied data for binary and utf8. Each helper reads only the rows in
 * range, starting at each side's own offset, so sliced inputs work, and writes the joined rows
 * from the start of freshly allocated buffers.
 */
#include "columnar/ipc/concatenate.h"

#include <cstring>
#include <limits>
#include <string>

namespace columnar::ipc {
namespace {

// The validity bitmap of the joined rows, or null when neither side has nulls.
Result<BufferPtr> join_validity(const ArrayData& a, const ArrayData& b) {
  // When neither side has nulls, no bitmap is built and the result carries a null validity buffer
  // instead.
  if (a.null_count() == 0 && b.null_count() == 0) return BufferPtr();
  UTIL_ASSIGN_OR_RETURN(MutableBufferPtr out,
                        Buffer::allocate(bitmap::bytes_for_bits(a.length + b.length)));
  int64_t at = 0;
  for (const ArrayData* part : {&a, &b}) {
    // A side without a bitmap of its own is written as all-set bits; for example, a `b` of 3 rows
    // sets bits a.length through a.length+2.
    if (const uint8_t* bits = part->validity()) {
      bitmap::copy_bits(bits, part->offset, part->length, out->mutable_data(), at);
    } else {
      bitmap::set_bits(out->mutable_data(), at, part->length, true);
    }
    // `at` is the output bit where the next side begins: 0 for `a`, then a.length for `b`.
    at += part->length;
  }
  return BufferPtr(std::move(out));
}

Result<BufferPtr> join_bits(const ArrayData& a, const ArrayData& b) {
  UTIL_ASSIGN_OR_RETURN(MutableBufferPtr out,
                        Buffer::allocate(bitmap::bytes_for_bits(a.length + b.length)));
  // copy_bits starts at each side's offset, so a slice at offset 5 gives its bits from bit 5 on,
  // and `b` lands right after a.length bits even when that is not a byte boundary.
  bitmap::copy_bits(a.buffers[1]->data(), a.offset, a.length, out->mutable_data(), 0);
  bitmap::copy_bits(b.buffers[1]->data(), b.offset, b.length, out->mutable_data(),
                    a.length);
  return BufferPtr(std::move(out));
}

// `width` is bytes per value; for int32 with a.length 3 and b.length 2, this allocates 20 bytes,
// copies 12 from a.offset*4 in `a`, then 8 from `b` into byte 12.
Result<BufferPtr> join_fixed(const ArrayData& a, const ArrayData& b, int64_t width) {
  UTIL_ASSIGN_OR_RETURN(MutableBufferPtr out,
                        Buffer::allocate((a.length + b.length) * width));
  // An empty side copies nothing and its values buffer is never read.
  if (a.length > 0) {
    std::memcpy(out->mutable_data(), a.buffers[1]->data() + a.offset * width,
                static_cast<size_t>(a.length * width));
  }
  if (b.length > 0) {
    std::memcpy(out->mutable_data() + a.length * width,
                b.buffers[1]->data() + b.offset * width,
                static_cast<size_t>(b.length * width));
  }
  return BufferPtr(std::move(out));
}

// Offsets and data of two binary arrays joined; the offsets of `b` are shifted
// past the data of `a`.
template <class O>
Result<ArrayDataPtr> join_binary(const ArrayData& a, const ArrayData& b,
                                 BufferPtr validity) {
  const O* ao = a.values<O>();
  const O* bo = b.values<O>();
  // A side's bytes run from its first offset to its last, and the first need not be 0 in a slice;
  // the offsets of an empty side are not read.
  const int64_t a_bytes = a.length ? ao[a.length] - ao[0] : 0;
  const int64_t b_bytes = b.length ? bo[b.length] - bo[0] : 0;
  // Every output offset is at most the total byte count, so the total must fit in O; two int32
  // halves of 1.5 GiB each are refused here.
  if (a_bytes + b_bytes > std::numeric_limits<O>::max()) {
    return invalid("joined dictionary is too large for its offset type");
  }
  UTIL_ASSIGN_OR_RETURN(MutableBufferPtr offsets,
                        Buffer::allocate((a.length + b.length + 1) * int64_t{sizeof(O)}));
  UTIL_ASSIGN_OR_RETURN(MutableBufferPtr data, Buffer::allocate(a_bytes + b_bytes));
  O* out = reinterpret_cast<O*>(offsets->mutable_data());
  out[0] = 0;
  int64_t row = 0;
  int64_t written = 0;
  for (const ArrayData* part : {&a, &b}) {
    if (part->length == 0) continue;
    const O* po = part->values<O>();
    for (int64_t i = 0; i < part->length; ++i) {
      // Each offset is rebased by subtracting the side's first offset and adding the bytes already
      // written: `a` offsets [10,13,15] give 3 and 5 after the leading 0, then `b` offsets [4,6]
      // give 5+2 = 7.
      out[++row] = static_cast<O>(written + (po[i + 1] - po[0]));
    }
    const int64_t bytes = po[part->length] - po[0];
    // The copy starts at po[0], the side's first referenced byte, to match the rebasing above.
    std::memcpy(data->mutable_data() + written, part->buffers[2]->data() + po[0],
                static_cast<size_t>(bytes));
    written += bytes;
  }
  return ArrayData::make(a.type, a.length + b.length,
                         {std::move(validity), std::move(offsets), std::move(data)});
}

}  // namespace

Result<ArrayDataPtr> concatenate(const ArrayData& a, const ArrayData& b) {
  if (!a.type->equals(*b.type))
    return invalid("cannot concatenate arrays of different types");
  const DataType& type = *a.type;
  // Null arrays have no buffers, so only the lengths add up.
  if (type.id() == TypeId::Null) return ArrayData::make(a.type, a.length + b.length, {});
  // All the layouts below share this bitmap, so it is built before the type switch.
  UTIL_ASSIGN_OR_RETURN(BufferPtr validity, join_validity(a, b));
  switch (type.id()) {
    case TypeId::Binary:
    case TypeId::Utf8:
      return join_binary<int32_t>(a, b, std::move(validity));
    case TypeId::LargeBinary:
    case TypeId::LargeUtf8:
      return join_binary<int64_t>(a, b, std::move(validity));
    case TypeId::Bool: {
      UTIL_ASSIGN_OR_RETURN(BufferPtr values, join_bits(a, b));
      return ArrayData::make(a.type, a.length + b.length,
                             {std::move(validity), std::move(values)});
    }
    default:
      break;
  }
  // Fixed-size binary reports its width in bytes, other types in bits; a type narrower than 8 bits
  // gives 0 and falls through to NotImplemented.
  int64_t width =
      type.id() == TypeId::FixedSizeBinary ? type.byte_width() : type.bit_width() / 8;
  // Nested types are refused whatever width they report, because copying one values buffer would
  // leave out their child arrays.
  if (width > 0 && type.num_children() == 0) {
    UTIL_ASSIGN_OR_RETURN(BufferPtr values, join_fixed(a, b, width));
    return ArrayData::make(a.type, a.length + b.length,
                           {std::move(validity), std::move(values)});
  }
  return fail(Error::Code::NotImplemented,
              "dictionary deltas of type " + type.to_string() + " are not supported");
}

}  // namespace columnar::ipc
