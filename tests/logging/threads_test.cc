// Spans and thread names belong to the thread that entered or set them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "logging/log.h"
#include "logging/subscriber.h"

namespace logging {
namespace {

TEST(Threads, EachThreadShowsItsOwnNameAndSpans) {
  std::mutex mutex;
  std::vector<std::string> lines;
  Filter filter(LevelFilter::Trace);
  const Subscriber subscriber(filter,
                              {Layer{false,
                                     [&](std::string line) {
                                       std::lock_guard lock(mutex);
                                       // Skipping 28 characters drops the 27-character timestamp
                                       // and the space after it; the lock keeps the two worker
                                       // threads from pushing at the same time.
                                       lines.push_back(line.substr(28));  // no time
                                     },
                                     {}}});
  const auto work = [&](std::string name, std::string id) {
    // Each thread makes the subscriber its own default and sets its own name, so its lines show
    // that name and only the span it entered.
    ScopedDefault scope(subscriber);
    set_thread_name(name);
    Span span(Level::Info, "t", "keep-alive", {{"query_id", id}});
    for (int i = 0; i < 100; ++i) emit(Level::Debug, "t", "poll");
  };
  std::thread a(work, "keepalive-thread", "1");
  std::thread b(work, "fetcher-thread-0", "2");
  a.join();
  b.join();
  std::thread([&] {
    ScopedDefault scope(subscriber);
    emit(Level::Info, "t", "unnamed");
  }).join();

  // Each worker gives 100 polls plus its span's close line, 101 lines; the third thread adds one.
  ASSERT_EQ(lines.size(), 2 * 101u + 1);
  const auto count = [&](const std::string& text) {
    return std::count(lines.begin(), lines.end(), text);
  };
  EXPECT_EQ(count("DEBUG keepalive-thread keep-alive{query_id=1}: t: poll\n"), 100);
  EXPECT_EQ(count("DEBUG fetcher-thread-0 keep-alive{query_id=2}: t: poll\n"), 100);
  // A thread that never set a name is shown as ThreadId followed by a number.
  EXPECT_THAT(lines.back(),
              ::testing::MatchesRegex(" INFO ThreadId\\([0-9]+\\) t: unnamed\n"));
}

}  // namespace
}  // namespace logging
