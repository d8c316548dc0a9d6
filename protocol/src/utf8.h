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

}  // namespace protocol
