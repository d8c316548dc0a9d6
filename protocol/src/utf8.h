// UTF-8 validation shared by the protobuf, XML and header decoders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace protocol {

// The length of the longest prefix of `bytes` that is valid UTF-8 (no overlong
// forms, no surrogates, nothing above U+10FFFF).
size_t utf8_valid_prefix(std::span<const uint8_t> bytes);

inline bool is_utf8(std::span<const uint8_t> bytes) {
  return utf8_valid_prefix(bytes) == bytes.size();
}
inline bool is_utf8(std::string_view text) {
  return is_utf8({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

// `text` (valid UTF-8) without leading and trailing Unicode white space (the
// White_Space property: ASCII tab, line feed, vertical tab, form feed, carriage
// return and blank, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F and U+3000).
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace protocol
