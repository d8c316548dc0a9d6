#include "util/apparent_size.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace util {
namespace {

TEST(ApparentSizeTest, EveryReferenceCountsUpToEightTimesTheBuffer) {
  flatbuffers::FlatBufferBuilder b;
  b.Finish(b.CreateString(std::string(100, 'x')));
  const auto* s = flatbuffers::GetRoot<flatbuffers::String>(b.GetBufferPointer());
  ApparentSize size(b.GetSize());
  EXPECT_EQ(size.limit(), 8 * b.GetSize());
  size_t visits = 0;
  while (size.add_string(s)) ++visits;
  // Each visit counts the length word, the text and its zero byte.
  EXPECT_EQ(visits, 8 * b.GetSize() / (4 + 100 + 1));
  EXPECT_EQ(size.over_limit_text(),
            "apparent size over " + std::to_string(8 * b.GetSize()) +
                " bytes, 8 times the buffer's length");
}

// A buffer the verifier accepts whose table's vtable holds only its own size, at
// the very end of the buffer (written by hand: builders always write both
// sizes). Reading the table's size there would read past the buffer, which
// AddressSanitizer reports.
TEST(ApparentSizeTest, AVtableWithoutTheTablesSizeIsReadWithinTheBuffer) {
  const std::vector<uint8_t> bytes = {
      4,    0,    0,    0,     // root offset: the table at 4
      0xfc, 0xff, 0xff, 0xff,  // the table: its vtable 4 bytes on, at 8
      2,    0,                 // the vtable: 2 bytes long, no table size
  };
  // The compiler must not read the bytes ahead of time: it would then warn of
  // the read past them in the branch that the vtable's size rules out.
  asm volatile("" : : "r"(bytes.data()) : "memory");
  flatbuffers::Verifier verifier(bytes.data(), bytes.size());
  ASSERT_TRUE(verifier.VerifyTableStart(bytes.data() + 4));
  ApparentSize size(bytes.size());
  EXPECT_TRUE(size.add_table(reinterpret_cast<const flatbuffers::Table*>(bytes.data() + 4)));
}

TEST(ApparentSizeTest, NeverAboveTwoGiB) {
  const ApparentSize size(size_t{1} << 30);
  EXPECT_EQ(size.limit(), uint64_t{1} << 31);
  EXPECT_EQ(size.over_limit_text(), "apparent size over 2147483648 bytes");
}

}  // namespace
}  // namespace util
