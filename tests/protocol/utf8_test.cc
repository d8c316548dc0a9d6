#include "protocol/src/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace protocol {
namespace {

size_t valid_prefix(const std::string& s) {
  return utf8_valid_prefix(
      std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// ASCII is checked a word at a time: a bad or multi-byte sequence at any
// position, inside or across an eight-byte word, is still seen.
TEST(Utf8Test, EveryPositionOfAWordIsChecked) {
  for (size_t at = 0; at <= 20; ++at) {
    SCOPED_TRACE(at);
    const std::string before(at, 'a');
    const std::string after(20 - at, 'b');
    EXPECT_EQ(valid_prefix(before + "\xFF" + after), at);
    EXPECT_EQ(valid_prefix(before + "\xC3" + after), at);          // lead byte alone
    EXPECT_EQ(valid_prefix(before + "\xED\xA0\x80" + after), at);  // a surrogate
    const std::string accented = before + "\xC3\xA9\xE2\x82\xAC" + after;
    EXPECT_EQ(valid_prefix(accented), accented.size());
    EXPECT_EQ(valid_prefix(before + "\xE2\x82"), at);  // cut at the end
  }
}

}  // namespace
}  // namespace protocol
