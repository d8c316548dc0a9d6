#include "logging/async_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <vector>

namespace logging {
namespace {

using std::chrono::seconds;

TEST(AsyncWriter, WritesLinesInOrderAndDrainsOnDestruction) {
  std::vector<std::string> written;  // touched only by the writer thread until joined
  {
    AsyncWriter writer([&](std::string_view line) { written.emplace_back(line); });
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(writer.try_push(std::to_string(i)));
  }
  ASSERT_EQ(written.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(written[i], std::to_string(i));
}

TEST(AsyncWriter, DropsLinesWhenFullInsteadOfWaitingForTheSink) {
  // The sink stalls on the first line until released. If a push waited for room,
  // this test would never get to release it.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> stalled;
  std::vector<std::string> written;
  {
    AsyncWriter writer(
        [&, first = true](std::string_view line) mutable {
          if (first) {
            first = false;
            stalled.set_value();
            released.wait();
          }
          written.emplace_back(line);
        },
        /*capacity=*/3);
    ASSERT_TRUE(writer.try_push("stalls"));
    stalled.get_future().wait();  // the writer holds "stalls"; the queue is empty
    int accepted = 0;
    for (int i = 0; i < 100; ++i)
      accepted += writer.try_push("line " + std::to_string(i));
    EXPECT_EQ(accepted, 3);
    EXPECT_EQ(writer.dropped(), 97u);
    release.set_value();
    EXPECT_TRUE(writer.flush(seconds(30)));
    EXPECT_TRUE(writer.try_push("after"));
  }
  EXPECT_THAT(written,
              ::testing::ElementsAre("stalls", "line 0", "line 1", "line 2", "after"));
}

TEST(AsyncWriter, ManyThreadsPushConcurrently) {
  std::atomic<int> count{0};
  AsyncWriter writer([&](std::string_view) { count.fetch_add(1); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) writer.try_push("x");
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(writer.flush(seconds(30)));
  EXPECT_EQ(count.load(), 2000);
}

}  // namespace
}  // namespace logging
