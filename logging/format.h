// The text of one log line:
//
//   2026-01-02T03:04:05.678901Z  INFO keepalive-thread keep-alive{query_id=7}:
//   adbc_driver_verodo::query: message a=1 b="x"
//
// time in UTC, level (five characters, right-aligned), thread name, the enclosing
// spans from the outermost, the target, the message and the fields. The coloured
// variant carries the same text with ANSI colour and style codes.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log.h"

namespace logging {

struct OwnedField {
  std::string name;
  std::string value;
};

// What a line shows of an enclosing span.
struct SpanRecord {
  std::string name;
  std::vector<OwnedField> fields;
};

struct EventRecord {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string_view thread_name;
  std::span<const SpanRecord* const> spans;  // outermost first
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
};

// The line, ending with a line feed.
std::string format_line(const EventRecord& event, bool ansi);

// A duration with three significant digits and a unit: 1.50ms, 12.3µs, 250ns, 2.00s.
std::string format_duration(std::chrono::nanoseconds d);

}  // namespace logging
