#include "util/apparent_size.h"

#include <gtest/gtest.h>

#include <string>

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

TEST(ApparentSizeTest, NeverAboveTwoGiB) {
  const ApparentSize size(size_t{1} << 30);
  EXPECT_EQ(size.limit(), uint64_t{1} << 31);
  EXPECT_EQ(size.over_limit_text(), "apparent size over 2147483648 bytes");
}

}  // namespace
}  // namespace util
