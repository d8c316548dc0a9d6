// Arrays are shared between the driver's fetcher threads and the host's
// threads: reading them, counting their nulls lazily and releasing exported
// copies must be safe from several threads at once.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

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

}  // namespace
}  // namespace columnar
