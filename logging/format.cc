/*
 * Builds one log line as text, optionally with ANSI style codes, and formats span durations.
 * format_line appends the pieces in a fixed order through a Styler. The Styler either appends text
 * plainly or wraps it in a style code and a reset, so the coloured and plain lines differ only in
 * the inserted codes.
 */
#include "logging/format.h"

#include <fmt/format.h>

#include <array>
#include <iterator>

namespace logging {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

struct LevelStyle {
  std::string_view text;
  std::string_view colour;
};

LevelStyle level_style(Level level) {
  switch (level) {
    case Level::Error:
      return {"ERROR", "\x1b[31m"};  // red
    case Level::Warn:
      return {" WARN", "\x1b[33m"};  // yellow
    case Level::Info:
      return {" INFO", "\x1b[32m"};  // green
    case Level::Debug:
      return {"DEBUG", "\x1b[34m"};  // blue
    case Level::Trace:
      return {"TRACE", "\x1b[35m"};  // magenta
  }
  // Reached only for a value outside the five enumerators; the label keeps the five-character
  // width and the empty colour adds no style code.
  return {"?????", ""};
}

// Appends `text`, wrapped in `style` when colouring.
class Styler {
 public:
  Styler(std::string& out, bool ansi) : out_(out), ansi_(ansi) {}

  void plain(std::string_view text) { out_.append(text); }
  void styled(std::string_view style, std::string_view text) {
    if (ansi_) out_.append(style);
    out_.append(text);
    if (ansi_) out_.append(kReset);
  }

  // a=1 b=2: names in italics, the "=" dimmed.
  template <class Fields>
  void fields(const Fields& fields, bool leading_space) {
    // The first field gets a space only when leading_space is set, and every later one always
    // does: inside span braces this gives {a=1 b=2}, after a message " a=1 b=2".
    bool space = leading_space;
    for (const auto& f : fields) {
      if (space) plain(" ");
      space = true;
      styled(kItalic, f.name);
      styled(kDim, "=");
      plain(f.value);
    }
  }

 private:
  std::string& out_;
  bool ansi_;
};

void append_utc_time(std::string& out, std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto micros = floor<microseconds>(time);
  // floor rather than a truncating cast keeps the time of day between zero and one day for
  // instants before 1970 too, so the clock fields never go negative.
  const auto day = floor<days>(micros);
  const year_month_day date{day};
  const hh_mm_ss clock{micros - day};
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z",
                 static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                 static_cast<unsigned>(date.day()), clock.hours().count(),
                 clock.minutes().count(), clock.seconds().count(),
                 clock.subseconds().count());
}

}  // namespace

std::string format_line(const EventRecord& event, bool ansi) {
  std::string out;
  out.reserve(160);
  Styler s(out, ansi);

  // Formatted separately so the whole timestamp becomes a single dim run.
  std::string time;
  append_utc_time(time, event.time);
  s.styled(kDim, time);
  s.plain(" ");
  const auto level = level_style(event.level);
  s.styled(level.colour, level.text);
  s.plain(" ");
  s.styled(kDim, event.thread_name);
  s.plain(" ");

  // Spans are written back to back, each as name, optional braced fields and a dim colon, e.g.
  // outer:inner{a=1}: with one space after the last.
  for (const SpanRecord* span : event.spans) {
    s.styled(kBold, span->name);
    if (!span->fields.empty()) {
      s.styled(kBold, "{");
      s.fields(span->fields, false);
      s.styled(kBold, "}");
    }
    s.styled(kDim, ":");
  }
  if (!event.spans.empty()) s.plain(" ");

  if (ansi) {
    out.append(kDim).append(event.target).append(":").append(kReset);
  } else {
    out.append(event.target).append(":");
  }
  if (!event.message.empty()) s.plain(" ");
  s.plain(event.message);
  s.fields(event.fields, true);
  out.push_back('\n');
  return out;
}

std::string format_duration(std::chrono::nanoseconds d) {
  constexpr std::array<std::string_view, 4> kUnits{"ns", "µs", "ms", "s"};
  double t = static_cast<double>(d.count());
  for (const auto unit : kUnits) {
    // t moves up one unit per pass until it is below 1000; e.g. 1,500,000 ns becomes 1500 µs, then
    // 1.5 ms, printed as 1.50ms. A negative duration prints in ns.
    if (t < 10.0) return fmt::format("{:.2f}{}", t, unit);
    if (t < 100.0) return fmt::format("{:.1f}{}", t, unit);
    if (t < 1000.0) return fmt::format("{:.0f}{}", t, unit);
    if (unit != "s") t /= 1000.0;
  }
  // Only reached at 1000 s or more, since seconds are never divided further: 2500 s prints as
  // 2500s.
  return fmt::format("{:.0f}s", t);
}

}  // namespace logging
