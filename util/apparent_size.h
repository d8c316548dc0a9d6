// The apparent size of a flatbuffer: the bytes a reader visits, counting every
// table, vector and string each time an offset leads to it. A verified buffer
// may point many times at one large object (a 1 MiB string referenced from a
// thousand entries), so its apparent size, and with it the cost of decoding it,
// can be far above its length. Decoders charge what they visit here and give up
// once the total passes a small multiple of the buffer's length, so that a
// buffer of N bytes never costs more than a few times N of memory or time.
#pragma once

#include <flatbuffers/flatbuffers.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace util {
namespace detail {
// Bytes one element takes in a vector: offsets and scalars as themselves, structs
// (read as `const S*`) inline.
template <class T>
inline constexpr size_t kElementSize = sizeof(T);
template <class T>
inline constexpr size_t kElementSize<const T*> = sizeof(T);
}  // namespace detail

class ApparentSize {
 public:
  // The verifier's own bound, whatever the buffer's length.
  static constexpr uint64_t kMaxApparentSize = uint64_t{1} << 31;
  // A buffer written without shared strings or tables visits each object once and
  // shares only vtables, which stays below about three times its length.
  static constexpr uint64_t kMaxPerBufferByte = 8;

  explicit ApparentSize(size_t buffer_size)
      : limit_(std::min<uint64_t>(kMaxApparentSize,
                                  uint64_t{buffer_size} * kMaxPerBufferByte)) {}

  // Each `add` returns false once the total has passed the limit; a null object
  // costs nothing.
  template <class T>
  bool add_table(const T* table) {
    if (table == nullptr) return within_limit();
    using flatbuffers::voffset_t;
    const uint8_t* vtable =
        reinterpret_cast<const flatbuffers::Table*>(table)->GetVTable();
    const voffset_t vtable_size = flatbuffers::ReadScalar<voffset_t>(vtable);
    // The verifier accepts a vtable that ends before the table's size: only its
    // own size is there to read then.
    const voffset_t table_size =
        vtable_size >= 2 * sizeof(voffset_t)
            ? flatbuffers::ReadScalar<voffset_t>(vtable + sizeof(voffset_t))
            : 0;
    return add(uint64_t{vtable_size} + table_size);
  }
  template <class T>
  bool add_vector(const flatbuffers::Vector<T>* vector) {
    if (vector == nullptr) return within_limit();
    return add(sizeof(flatbuffers::uoffset_t) +
               uint64_t{vector->size()} * detail::kElementSize<T>);
  }
  bool add_string(const flatbuffers::String* s) {
    if (s == nullptr) return within_limit();
    return add(sizeof(flatbuffers::uoffset_t) + uint64_t{s->size()} + 1);
  }

  uint64_t limit() const { return limit_; }
  // Why a decoder gave up, for error texts.
  std::string over_limit_text() const {
    std::string text = "apparent size over " + std::to_string(limit_) + " bytes";
    if (limit_ < kMaxApparentSize) {
      text += ", " + std::to_string(kMaxPerBufferByte) + " times the buffer's length";
    }
    return text;
  }

 private:
  bool add(uint64_t bytes) {
    used_ += bytes;
    return within_limit();
  }
  bool within_limit() const { return used_ <= limit_; }

  uint64_t limit_;
  uint64_t used_ = 0;
};

}  // namespace util
