/*
 * Checks the text form of one log event and of a duration. format_line takes an EventRecord
 * (timestamp, level, thread name, enclosing spans outermost first, target, message and fields),
 * and its flag picks plain or ANSI-coloured output; every line ends in a newline. format_duration
 * picks a unit and keeps three significant digits. The records are built by hand, so no subscriber
 * or clock takes part.
 */
#include "logging/format.h"

#include <gtest/gtest.h>

#include <tuple>

#include "tests/logging/capture.h"

namespace logging {
namespace {

using std::chrono::nanoseconds;

TEST(FormatLine, ShowsTimeLevelThreadSpansTargetMessageAndFields) {
  const SpanRecord outer{"query", {{"txid", "42"}}};
  const SpanRecord inner{"fetch", {}};
  const SpanRecord* spans[] = {&outer, &inner};
  // The second value already carries its quotes; the formatter writes field values as given,
  // adding no quoting or escaping of its own.
  const Field fields[] = {{"ticket_id", "7"}, {"name", "\"a b\""}};
  const EventRecord event{testing::fixed_time(),
                          Level::Info,
                          "fetcher-thread-0",
                          spans,
                          "adbc_driver_verodo::query",
                          "Got ticket work.",
                          fields};
  // INFO has four characters, so right-aligning it to five leaves two spaces after the timestamp;
  // spans print outermost first as name{fields}, joined by ':', and a span without fields shows
  // only its name.
  EXPECT_EQ(format_line(event, false),
            "2026-01-02T03:04:05.678901Z  INFO fetcher-thread-0 query{txid=42}:fetch: "
            "adbc_driver_verodo::query: Got ticket work. ticket_id=7 name=\"a b\"\n");
}

TEST(FormatLine, LevelsAreFiveCharactersRightAligned) {
  const std::tuple<Level, std::string_view> cases[] = {{Level::Error, "ERROR"},
                                                       {Level::Warn, " WARN"},
                                                       {Level::Info, " INFO"},
                                                       {Level::Debug, "DEBUG"},
                                                       {Level::Trace, "TRACE"}};
  for (const auto& [level, text] : cases) {
    // With no spans the span segment vanishes, so the target follows the thread name directly;
    // with no fields nothing follows the message.
    const EventRecord event{testing::fixed_time(), level, "main", {}, "t", "m", {}};
    EXPECT_EQ(format_line(event, false),
              fmt::format("2026-01-02T03:04:05.678901Z {} main t: m\n", text));
  }
}

TEST(FormatLine, WithoutSpansOrFields) {
  // Sub-microsecond parts are cut, not rounded; midnight prints as 00:00:00.
  using namespace std::chrono;
  // 999ns past midnight is less than one microsecond, so all six fraction digits stay zero.
  const auto time = sys_days{year{1999} / 12 / 31} + nanoseconds{999};
  const EventRecord event{time,
                          Level::Warn,
                          "ThreadId(3)",
                          {},
                          "adbc_driver_verodo::x",
                          "Failed to GetData, Retrying..",
                          {}};
  EXPECT_EQ(format_line(event, false),
            "1999-12-31T00:00:00.000000Z  WARN ThreadId(3) adbc_driver_verodo::x: "
            "Failed to GetData, Retrying..\n");
}

// Timestamp, thread, target and the '=' and ':' separators are dim (code 2), ERROR is red (31),
// span names and braces bold (1), field names italic (3); each coloured piece ends in a reset (0),
// while message and values stay plain.
TEST(FormatLine, ColouredVariantCarriesTheSameTextWithAnsiCodes) {
  const SpanRecord span{"keep-alive", {{"query_id", "q1"}}};
  const SpanRecord* spans[] = {&span};
  const Field fields[] = {{"ticket_id", "7"}};
  const EventRecord event{testing::fixed_time(),
                          Level::Error,
                          "keepalive-thread",
                          spans,
                          "adbc_driver_verodo::q",
                          "boom",
                          fields};
  EXPECT_EQ(
      format_line(event, true),
      "\x1b[2m2026-01-02T03:04:05.678901Z\x1b[0m \x1b[31mERROR\x1b[0m "
      "\x1b[2mkeepalive-thread\x1b[0m "
      "\x1b[1mkeep-alive\x1b[0m\x1b[1m{\x1b[0m\x1b[3mquery_id\x1b[0m\x1b[2m=\x1b[0mq1"
      "\x1b[1m}\x1b[0m\x1b[2m:\x1b[0m "
      "\x1b[2madbc_driver_verodo::q:\x1b[0m boom "
      "\x1b[3mticket_id\x1b[0m\x1b[2m=\x1b[0m7\n");
}

TEST(FormatDuration, ThreeSignificantDigitsWithUnit) {
  // 12345ns is 12.345µs, shown with three significant digits as 12.3µs; 3600s has no larger unit
  // to move to, so it keeps all four digits.
  const std::tuple<nanoseconds, std::string_view> cases[] = {
      {nanoseconds{0}, "0.00ns"},
      {nanoseconds{250}, "250ns"},
      {nanoseconds{1500}, "1.50µs"},
      {nanoseconds{12'345}, "12.3µs"},
      {nanoseconds{1'500'000}, "1.50ms"},
      {nanoseconds{999'000'000}, "999ms"},
      {nanoseconds{2'000'000'000}, "2.00s"},
      {nanoseconds{3'600'000'000'000}, "3600s"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(format_duration(d), text) << d.count();
}

}  // namespace
}  // namespace logging
