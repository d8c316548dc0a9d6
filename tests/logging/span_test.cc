// Events and spans through the dispatch of logging/log.h, captured with a fixed clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/log.h"
#include "tests/logging/capture.h"

namespace logging {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using ::testing::ElementsAre;

// Per the expected lines, the macro puts a fixed module prefix before "query".
constexpr std::string_view kTarget = LOGGING_TARGET("query");
// The fixed clock's start as the formatter prints it; it begins every line while the clock is not
// advanced.
constexpr std::string_view kPrefix = "2026-01-02T03:04:05.678901Z";

// No Capture exists here, so no default subscriber is installed: enabled reports false, and the
// macros skip evaluating their field arguments, which built proves.
TEST(Dispatch, WithoutSubscriberEverythingIsDroppedAndFieldsAreNotBuilt) {
  EXPECT_FALSE(enabled(Level::Error, kTarget));
  bool built = false;
  const auto field = [&] {
    built = true;
    return Field{"x", "1"};
  };
  LOGGING_ERROR(kTarget, "dropped", field());
  LOGGING_SPAN(span, Level::Error, kTarget, "dropped", field());
  EXPECT_FALSE(built);
}

TEST(Dispatch, EventShowsThreadNameTargetMessageAndFields) {
  testing::Capture capture;
  set_thread_name("test-thread");
  LOGGING_INFO(kTarget, "AdbcStatement::execute", text_field("rows", 3),
               debug_field("sql", std::string("select \"x\"")));
  LOGGING_TRACE(kTarget, "no fields");
  EXPECT_THAT(
      capture.plain,
      ElementsAre(fmt::format("{}  INFO test-thread adbc_driver_verodo::query: "
                              "AdbcStatement::execute rows=3 sql=\"select \\\"x\\\"\"\n",
                              kPrefix),
                  fmt::format("{} TRACE test-thread adbc_driver_verodo::query: "
                              "no fields\n",
                              kPrefix)));
  // The coloured layer also gets one line per event; its text is checked by the formatter's tests.
  EXPECT_EQ(capture.ansi.size(), 2u);
}

TEST(Dispatch, NestedSpansEncloseEventsAndLogTheirClosingWithBusyAndIdleTime) {
  testing::Capture capture;
  set_thread_name("main");
  {
    Span query(Level::Info, kTarget, "query", {{"txid", "9"}});
    // Ten microseconds pass with only query entered, then two milliseconds with commit entered as
    // well, so every later line stamps .678901 + 10µs + 2ms = .680911.
    capture.advance(microseconds{10});
    {
      LOGGING_SPAN(commit, Level::Trace, LOGGING_TARGET("adbc::connection"), "commit");
      capture.advance(milliseconds{2});
      emit(Level::Debug, kTarget, "inside", {{"n", "1"}});
    }
    emit(Level::Debug, kTarget, "after");
  }
  emit(Level::Debug, kTarget, "outside");
  // Five lines: two events, the close of each span, and the event after both spans end; entering a
  // span logs nothing.
  ASSERT_EQ(capture.plain.size(), 5u);
  const std::string_view time_of[] = {"05.680911Z", "05.680911Z", "05.680911Z",
                                      "05.680911Z", "05.680911Z"};
  // commit closes when its block ends, before "after"; its close line has its own level and
  // target, the prefix of spans still open including itself, and busy 2.00ms, while query's busy
  // time also counts the first 10µs, giving 2.01ms.
  const std::string_view rest[] = {
      "DEBUG main query{txid=9}:commit: adbc_driver_verodo::query: inside n=1\n",
      "TRACE main query{txid=9}:commit: adbc_driver_verodo::adbc::connection: close "
      "time.busy=2.00ms time.idle=0.00ns\n",
      "DEBUG main query{txid=9}: adbc_driver_verodo::query: after\n",
      " INFO main query{txid=9}: adbc_driver_verodo::query: close time.busy=2.01ms "
      "time.idle=0.00ns\n",
      "DEBUG main adbc_driver_verodo::query: outside\n",
  };
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(capture.plain[i],
              fmt::format("2026-01-02T03:04:{} {}", time_of[i], rest[i]));
  }
}

TEST(Dispatch, FilteredOutSpansAreNotShownAndNotClosed) {
  Filter filter;
  ASSERT_TRUE(filter.add_directives("info").empty());
  testing::Capture capture(std::move(filter));
  set_thread_name("main");
  {
    // Under "info" the trace-level span neither joins the prefix nor logs a close line, while the
    // info-level span does both; its busy time is 0.00ns because the clock never moves.
    Span hidden(Level::Trace, kTarget, "get_objects", {{"depth", "All"}});
    Span shown(Level::Info, kTarget, "keep-alive");
    emit(Level::Info, kTarget, "polling");
    emit(Level::Debug, kTarget, "filtered");
  }
  EXPECT_THAT(
      capture.plain,
      ElementsAre(fmt::format("{}  INFO main keep-alive: adbc_driver_verodo::query: "
                              "polling\n",
                              kPrefix),
                  fmt::format("{}  INFO main keep-alive: adbc_driver_verodo::query: "
                              "close time.busy=0.00ns time.idle=0.00ns\n",
                              kPrefix)));
}

}  // namespace
}  // namespace logging
