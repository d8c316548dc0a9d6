/*
 * Pins down the text `debug_string` and `DebugWriter` produce: records, tuples and unit records
 * for user types, lists, maps, optionals, scalars, quoted text and durations. The types in `demo`
 * give their own `debug_fmt`, and the expected strings show how those nest inside containers and
 * optionals.
 */
#include "util/debug.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace demo {

struct Point {
  int64_t x;
  std::string label;
};
// These overloads sit beside their types in `demo`, where argument-dependent lookup finds them for
// `debug_string`, including for the Points inside a vector.
void debug_fmt(util::DebugWriter& w, const Point& p) {
  w.record("Point").field("x", p.x).field("label", p.label).finish();
}

struct Wrapped {
  uint32_t code;
};
void debug_fmt(util::DebugWriter& w, const Wrapped& v) {
  w.tuple("Wrapped").value(v.code).finish();
}

struct Unit {};
void debug_fmt(util::DebugWriter& w, const Unit&) { w.record("Unit").finish(); }

}  // namespace demo

namespace {

using util::debug_string;
using namespace std::chrono_literals;

TEST(DebugTest, RecordsTuplesAndNesting) {
  EXPECT_EQ(debug_string(demo::Point{1, "x"}), R"(Point { x: 1, label: "x" })");
  EXPECT_EQ(debug_string(demo::Wrapped{7}), "Wrapped(7)");
  EXPECT_EQ(debug_string(demo::Unit{}), "Unit");
  std::vector<demo::Point> points{{1, "a"}, {2, "b"}};
  EXPECT_EQ(debug_string(points),
            R"([Point { x: 1, label: "a" }, Point { x: 2, label: "b" }])");
  EXPECT_EQ(debug_string(std::optional<demo::Wrapped>{demo::Wrapped{3}}),
            "Some(Wrapped(3))");
  EXPECT_EQ(debug_string(std::optional<int>{}), "None");
}

TEST(DebugTest, NonExhaustiveRecord) {
  std::string out;
  util::DebugWriter w(out);
  // `finish_non_exhaustive` closes the record with ", .." to show that some fields were left out.
  w.record("Req").field("a", 1).finish_non_exhaustive();
  EXPECT_EQ(out, "Req { a: 1, .. }");
}

TEST(DebugTest, ListsMapsAndBytes) {
  EXPECT_EQ(debug_string(std::vector<int>{}), "[]");
  // Byte-sized integers print as numbers, not as characters.
  EXPECT_EQ(debug_string(std::vector<uint8_t>{0, 10, 255}), "[0, 10, 255]");
  EXPECT_EQ(debug_string(std::vector<int8_t>{-1, 2}), "[-1, 2]");
  std::map<std::string, int> m{{"a", 1}, {"b", 2}};
  EXPECT_EQ(debug_string(m), R"({"a": 1, "b": 2})");
  EXPECT_EQ(debug_string(std::map<int, int>{}), "{}");
}

TEST(DebugTest, ScalarForms) {
  EXPECT_EQ(debug_string(true), "true");
  EXPECT_EQ(debug_string(UINT64_MAX), "18446744073709551615");
  EXPECT_EQ(debug_string(INT64_MIN), "-9223372036854775808");
  struct Case {
    double value;
    const char* text;
  };
  // 1e16 is the first value written in scientific form, and whole values in fixed form get ".0",
  // as 123456789.0 shows.
  for (auto [value, text] : std::vector<Case>{{1.0, "1.0"},
                                              {-2.5, "-2.5"},
                                              {0.1, "0.1"},
                                              {0.0, "0.0"},
                                              {1e16, "1e16"},
                                              {1.5e-7, "1.5e-7"},
                                              {123456789.0, "123456789.0"},
                                              {1.0 / 0.0, "inf"}}) {
    EXPECT_EQ(debug_string(value), text) << text;
  }
  EXPECT_EQ(debug_string(0.1f), "0.1");
}

TEST(DebugTest, QuotedTextEscapes) {
  struct Case {
    std::string in;
    const char* out;
  };
  for (const auto& [in, out] : std::vector<Case>{
           {"plain", R"("plain")"},
           {"a\"b\\c", R"("a\"b\\c")"},
           {"t\tr\rn\n", R"("t\tr\rn\n")"},
           {std::string("nul\0x", 5), R"("nul\0x")"},
           {"\x01\x7f", R"("\u{1}\u{7f}")"},
           {"it's", R"("it's")"},
           {"caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},
           {"\xC2\xA0", R"("\u{a0}")"},        // no-break space
           {"\xE2\x80\x8B", R"("\u{200b}")"},  // zero-width space (format)
           {"\xC2\x85", R"("\u{85}")"},        // C1 control
           {"\xFF", "\"\xEF\xBF\xBD\""},       // not UTF-8: replacement char
       }) {
    EXPECT_EQ(debug_string(in), out) << out;
  }
}

TEST(DebugTest, Durations) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  };
  // Each duration uses the largest unit it reaches and drops trailing zeros: 1500ms gives "1.5s"
  // and 2ms + 1us gives "2.001ms"; the microsecond sign is written as UTF-8.
  for (auto [d, text] : std::vector<Case>{{5s, "5s"},
                                          {1ms, "1ms"},
                                          {1500ms, "1.5s"},
                                          {0ns, "0ns"},
                                          {250ns, "250ns"},
                                          {7us, "7\xC2\xB5s"},
                                          {1s + 1ns, "1.000000001s"},
                                          {2ms + 1us, "2.001ms"},
                                          {90s, "90s"}}) {
    EXPECT_EQ(debug_string(d), text) << text;
  }
  EXPECT_EQ(debug_string(std::chrono::seconds(5)), "5s");
}

}  // namespace
