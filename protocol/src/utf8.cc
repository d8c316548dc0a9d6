/*
 * Validates UTF-8 by returning the length of the longest valid prefix, and trims whitespace code
 * points from both ends of text taken to be valid UTF-8. Validation decodes each multibyte
 * sequence and rejects overlong forms, surrogates and values above U+10FFFF, skipping runs of
 * ASCII eight bytes at a time.
 */
#include "protocol/src/utf8.h"

#include <cstring>
#include <utility>

namespace protocol {

namespace {

bool is_ascii_word(const uint8_t* p) {
  uint64_t word;
  // memcpy reads eight bytes without assuming alignment.
  std::memcpy(&word, p, sizeof word);
  // The mask tests the high bit of each of the eight bytes; all zero means all are ASCII.
  return (word & 0x8080808080808080u) == 0;
}

}  // namespace

size_t utf8_valid_prefix(std::span<const uint8_t> s) {
  size_t i = 0;
  while (i < s.size()) {
    // ASCII, most of every reply's text, is checked eight bytes at a time.
    while (i + 8 <= s.size() && is_ascii_word(s.data() + i)) i += 8;
    if (i == s.size()) break;
    const uint8_t b = s[i];
    size_t len;
    uint32_t min;
    uint32_t cp;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2, min = 0x80, cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3, min = 0x800, cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4, min = 0x10000, cp = b & 0x07;
    } else {
      // A continuation byte 0x80 to 0xBF, or a byte 0xF8 and up, cannot start a sequence.
      return i;
    }
    // A truncated sequence at the end stops the valid prefix before its lead byte.
    if (i + len > s.size()) return i;
    for (size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return i;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // cp < min rejects overlong forms: C0 80 decodes to 0, below 0x80, and stops here.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
    i += len;
  }
  return i;
}

namespace {

bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 ||
         cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// The code point starting at `i` of valid UTF-8 and its length.
std::pair<uint32_t, size_t> decode_at(std::string_view s, size_t i) {
  // Reads without bounds checks, relying on the input being valid UTF-8.
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  if (b(0) < 0x80) return {b(0), 1};
  if ((b(0) & 0xE0) == 0xC0) return {((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu), 2};
  if ((b(0) & 0xF0) == 0xE0) {
    return {((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu), 3};
  }
  return {((b(0) & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) |
              (b(3) & 0x3Fu),
          4};
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
  while (!text.empty()) {
    auto [cp, len] = decode_at(text, 0);
    if (!is_white_space(cp)) break;
    text.remove_prefix(len);
  }
  while (!text.empty()) {
    size_t start = text.size() - 1;
    while (start > 0 && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    auto [cp, len] = decode_at(text, start);
    if (!is_white_space(cp)) break;
    text.remove_suffix(len);
  }
  return text;
}

}  // namespace protocol
