// Bit utilities for validity bitmaps and boolean values (least significant bit
// first, as the Arrow format lays them out).
#pragma once

#include <cstdint>

namespace columnar::bitmap {

inline bool get_bit(const uint8_t* bits, int64_t i) {
  return (bits[i >> 3] >> (i & 7)) & 1;
}
inline void set_bit(uint8_t* bits, int64_t i) {
  bits[i >> 3] |= static_cast<uint8_t>(1u << (i & 7));
}
inline void clear_bit(uint8_t* bits, int64_t i) {
  bits[i >> 3] &= static_cast<uint8_t>(~(1u << (i & 7)));
}
inline void set_bit_to(uint8_t* bits, int64_t i, bool value) {
  value ? set_bit(bits, i) : clear_bit(bits, i);
}
// Bytes needed for `bits` bits.
inline int64_t bytes_for_bits(int64_t bits) { return (bits + 7) / 8; }

// Number of set bits in [offset, offset + length).
int64_t count_set_bits(const uint8_t* bits, int64_t offset, int64_t length);
// Sets `length` bits from `offset` to `value`.
void set_bits(uint8_t* bits, int64_t offset, int64_t length, bool value);
// Copies `length` bits from `src` at `src_offset` to `dst` at `dst_offset`.
void copy_bits(const uint8_t* src, int64_t src_offset, int64_t length, uint8_t* dst,
               int64_t dst_offset);

}  // namespace columnar::bitmap
