// Arrays are shared between the driver's fetcher threads and the host's
// threads: reading them, counting their nulls lazily and releasing exported
// copies must be safe from several threads at once.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "columnar/buffer_pool.h"
#include "columnar/builder.h"
#include "columnar/c_data.h"

namespace columnar {
namespace {

TEST(ThreadedTest, ConcurrentReadersOfOneArray) {
  Int32Builder builder;
  for (int i = 0; i < 10000; ++i) {
    ASSERT_TRUE((i % 7 == 0 ? builder.append_null() : builder.append(i)).ok());
  }
  auto finished = *builder.finish();
  // Forget the count the builder knew, so that every thread races to compute it.
  auto array = std::make_shared<ArrayData>(*finished);
  array->set_null_count(kUnknownNullCount);
  ArrayDataPtr shared = array;

  std::vector<std::thread> threads;
  std::vector<int64_t> counts(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      UniqueArray exported;
      ASSERT_TRUE(export_array(shared->slice(t, 5000), exported.get()).ok());
      counts[t] = shared->null_count();
      auto back = import_array(exported.get(), int32());
      ASSERT_TRUE(back.ok());
      EXPECT_EQ((*back)->value<int32_t>(1), t + 1);
    });
  }
  for (auto& thread : threads) thread.join();
  for (int64_t count : counts) EXPECT_EQ(count, 1429);
}

// Pooled buffers are filled on one thread and released on another, as a fetcher's
// batches are by the host: an allocation comes back only when no thread uses it.
TEST(ThreadedTest, PooledBuffersReleasedOnOtherThreads) {
  const BufferPool pool(2);
  constexpr int kThreads = 4;
  struct Slot {
    std::mutex mutex;
    BufferPtr buffer;
  };
  std::array<Slot, kThreads> slots;
  std::atomic<int> mixed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        auto buffer = *pool.take(4096 + (i % 3) * 64);
        std::memset(buffer->mutable_data(), (t * 31 + i) & 0xff, buffer->size());
        BufferPtr previous;
        {
          std::lock_guard lock(slots[t].mutex);
          previous = std::exchange(slots[t].buffer, std::move(buffer));
        }
        previous.reset();  // may be the last user: back to the pool from here
        BufferPtr seen;
        {
          Slot& other = slots[(t + 1) % kThreads];
          std::lock_guard lock(other.mutex);
          seen = other.buffer;
        }
        if (!seen) continue;
        for (uint8_t byte : seen->span()) {
          if (byte != seen->data()[0]) {
            ++mixed;
            break;
          }
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mixed.load(), 0);
}

}  // namespace
}  // namespace columnar
