// Small helpers that spell out arrays buffer by buffer in tests.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "columnar/array_data.h"
#include "columnar/bitmap.h"

namespace columnar::testing {

template <class T>
BufferPtr buffer_of(std::vector<T> values) {
  return Buffer::from_container(std::move(values));
}

inline BufferPtr bytes_of(std::string text) {
  return Buffer::from_container(std::move(text));
}

// A bitmap with bit i set when bits[i] is non-zero.
inline BufferPtr bits_of(std::initializer_list<int> bits) {
  std::vector<uint8_t> bytes(bitmap::bytes_for_bits(static_cast<int64_t>(bits.size())) +
                             1);
  int64_t i = 0;
  for (int bit : bits) bitmap::set_bit_to(bytes.data(), i++, bit != 0);
  return buffer_of(std::move(bytes));
}

template <class T>
ArrayDataPtr fixed(TypePtr type, std::vector<T> values, BufferPtr validity = nullptr) {
  const auto length = static_cast<int64_t>(values.size());
  return ArrayData::make(std::move(type), length,
                         {std::move(validity), buffer_of(std::move(values))});
}

// Utf8 (or binary) from texts; a validity bitmap marks nulls.
inline ArrayDataPtr strings(const std::vector<std::string>& texts,
                            BufferPtr validity = nullptr, TypePtr type = utf8()) {
  std::vector<int32_t> offsets{0};
  std::string data;
  for (const auto& t : texts) {
    data += t;
    offsets.push_back(static_cast<int32_t>(data.size()));
  }
  return ArrayData::make(std::move(type), static_cast<int64_t>(texts.size()),
                         {std::move(validity), buffer_of(offsets), bytes_of(data)});
}

}  // namespace columnar::testing
