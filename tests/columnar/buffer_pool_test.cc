#include "columnar/buffer_pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace columnar {
namespace {

TEST(BufferPoolTest, ReleasedAllocationsServeLaterBuffersOfASimilarSize) {
  const BufferPool pool;
  const int64_t size = 1 << 20;
  auto first = *pool.take(size);
  ASSERT_EQ(first->size(), size);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(first->data()) % kBufferAlignment, 0u);
  const uint8_t* memory = first->data();
  first.reset();
  EXPECT_EQ(pool.idle_count(), 1u);

  struct Case {
    int64_t size;
    bool reused;
  };
  // Up to the rounded capacity, and no less than half of it.
  const Case cases[] = {{size, true},
                        {size - 1000, true},
                        {size + 1000, false},
                        {size / 2 + 1, true},
                        {size / 2 - 1, false},
                        {2 * size, false},
                        {0, false}};
  for (const Case& c : cases) {
    auto buffer = *pool.take(c.size);
    EXPECT_EQ(buffer->size(), c.size);
    EXPECT_EQ(buffer->data() == memory, c.reused) << c.size;
  }
}

TEST(BufferPoolTest, BuffersInUseAreNeverHandedOutAgain) {
  const BufferPool pool;
  auto buffer = *pool.take(4096);
  std::memset(buffer->mutable_data(), 0x5a, 4096);
  // A slice keeps its parent, and with it the allocation, in use.
  BufferPtr slice = Buffer::slice(buffer, 100, 10);
  const uint8_t* memory = buffer->data();
  buffer.reset();
  auto other = *pool.take(4096);
  EXPECT_NE(other->data(), memory);
  std::memset(other->mutable_data(), 0, 4096);
  for (uint8_t byte : slice->span()) EXPECT_EQ(byte, 0x5a);
}

TEST(BufferPoolTest, KeepsAtMostItsIdleLimitAndOutlivesNoHandle) {
  std::vector<BufferPtr> in_use;
  {
    const BufferPool pool(2);
    for (int i = 0; i < 4; ++i) in_use.push_back(*pool.take(1000 + i));
    in_use.pop_back();
    in_use.pop_back();
    in_use.pop_back();
    EXPECT_EQ(pool.idle_count(), 2u);
  }
  // Released after the pool is gone: freed (the leak checker of the sanitizer
  // build sees any allocation that is not).
  in_use.clear();
}

}  // namespace
}  // namespace columnar
