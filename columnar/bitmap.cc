/*
 * Implements range operations on LSB-first bitmaps. Bits off a byte boundary are handled one at a
 * time, and whole bytes or 64-bit words are handled in bulk.
 */
#include "columnar/bitmap.h"

#include <bit>
#include <cstring>

namespace columnar::bitmap {

int64_t count_set_bits(const uint8_t* bits, int64_t offset, int64_t length) {
  int64_t count = 0;
  int64_t i = offset;
  const int64_t end = offset + length;
  // Leading bits up to a byte boundary, then whole 64-bit words, then the rest.
  for (; i < end && (i & 7) != 0; ++i) count += get_bit(bits, i);
  // memcpy reads the word without assuming any alignment. For offset 3 and length 140: bits 3–7 go
  // singly, two words cover bits 8–135, no whole byte remains, then bits 136–142 go singly, 140 in
  // all.
  for (; i + 64 <= end; i += 64) {
    uint64_t word;
    std::memcpy(&word, bits + (i >> 3), sizeof(word));
    count += std::popcount(word);
  }
  for (; i + 8 <= end; i += 8)
    count += std::popcount(static_cast<unsigned>(bits[i >> 3]));
  for (; i < end; ++i) count += get_bit(bits, i);
  return count;
}

void set_bits(uint8_t* bits, int64_t offset, int64_t length, bool value) {
  int64_t i = offset;
  const int64_t end = offset + length;
  for (; i < end && (i & 7) != 0; ++i) set_bit_to(bits, i, value);
  if (i + 8 <= end) {
    const int64_t whole = (end - i) / 8;
    std::memset(bits + (i >> 3), value ? 0xFF : 0x00, static_cast<size_t>(whole));
    i += whole * 8;
  }
  for (; i < end; ++i) set_bit_to(bits, i, value);
}

void copy_bits(const uint8_t* src, int64_t src_offset, int64_t length, uint8_t* dst,
               int64_t dst_offset) {
  // Whole bytes can be copied directly only when both offsets are byte-aligned; length 13 then
  // copies one byte and sets the last 5 bits singly.
  if ((src_offset & 7) == 0 && (dst_offset & 7) == 0) {
    const int64_t whole = length / 8;
    std::memcpy(dst + (dst_offset >> 3), src + (src_offset >> 3),
                static_cast<size_t>(whole));
    for (int64_t i = whole * 8; i < length; ++i) {
      set_bit_to(dst, dst_offset + i, get_bit(src, src_offset + i));
    }
    return;
  }
  for (int64_t i = 0; i < length; ++i) {
    set_bit_to(dst, dst_offset + i, get_bit(src, src_offset + i));
  }
}

}  // namespace columnar::bitmap
