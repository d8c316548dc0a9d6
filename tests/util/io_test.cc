/*
 * Tests that `read_exact` gathers short reads into one full read and reports `UnexpectedEof` when
 * the stream ends before the requested count.
 */
#include "util/io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

// Hands out at most `step` bytes per call, as a network body does.
class ChunkedSource : public util::InputStream {
 public:
  ChunkedSource(std::vector<uint8_t> data, size_t step) : data_(std::move(data)), step_(step) {}
  util::Result<size_t, util::IoError> read_some(uint8_t* dst, size_t capacity) override {
    // Once every byte has been handed out, the call returns 0, which is how end of stream looks to
    // the reader.
    size_t n = std::min({capacity, step_, data_.size() - pos_});
    std::copy_n(data_.begin() + pos_, n, dst);
    pos_ += n;
    return n;
  }

 private:
  std::vector<uint8_t> data_;
  size_t step_;
  size_t pos_ = 0;
};

TEST(ReadExact, GathersShortReadsAndReportsEarlyEnd) {
  ChunkedSource src({1, 2, 3, 4, 5}, 2);
  uint8_t buf[4] = {};
  ASSERT_TRUE(util::read_exact(src, buf, 4).ok());
  EXPECT_EQ(buf[3], 4);
  auto end = util::read_exact(src, buf, 2);
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().kind, util::IoError::Kind::UnexpectedEof);
}

}  // namespace
