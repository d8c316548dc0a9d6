// The cost of logging to the caller: an event below the filter must cost a check
// and no allocation; an event written to the file only formats and queues a line.
#include <benchmark/benchmark.h>

#include "logging/async_writer.h"
#include "logging/log.h"
#include "logging/subscriber.h"

namespace logging {
namespace {

constexpr std::string_view kTarget = LOGGING_TARGET("client::zerv");

Filter info_filter() { return Filter(LevelFilter::Info); }

void BM_FilteredOutEvent(benchmark::State& state) {
  const Subscriber subscriber(info_filter(), {Layer{false, [](std::string) {}, {}}});
  ScopedDefault scope(subscriber);
  for (auto _ : state) {
    LOGGING_TRACE(kTarget, "Sending request",
                  debug_field("request", std::string(200, 'x')));
  }
}
BENCHMARK(BM_FilteredOutEvent);

void BM_FilteredOutSpan(benchmark::State& state) {
  const Subscriber subscriber(info_filter(), {Layer{false, [](std::string) {}, {}}});
  ScopedDefault scope(subscriber);
  for (auto _ : state) {
    LOGGING_SPAN(span, Level::Trace, kTarget, "get_objects", text_field("depth", 3));
    benchmark::DoNotOptimize(&span);
  }
}
BENCHMARK(BM_FilteredOutSpan);

// Formatting and queueing, as the file layer does; the writer thread discards.
void BM_QueuedEventInSpan(benchmark::State& state) {
  AsyncWriter writer(
      [](std::string_view line) { benchmark::DoNotOptimize(line.data()); });
  const Subscriber subscriber(
      info_filter(),
      {Layer{false, [&](std::string line) { writer.try_push(std::move(line)); }, {}}});
  ScopedDefault scope(subscriber);
  set_thread_name("bench-thread");
  Span span(Level::Info, kTarget, "query", {{"txid", "123"}});
  for (auto _ : state) {
    LOGGING_INFO(kTarget, "AdbcStatement::execute", text_field("rows", 42),
                 debug_field("sql", std::string_view("select 1")));
  }
  state.counters["dropped"] = static_cast<double>(writer.dropped());
}
BENCHMARK(BM_QueuedEventInSpan);

}  // namespace
}  // namespace logging
