// A subscriber for tests: a fixed clock that moves only when told, and layers
// that keep the plain and the coloured lines.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "logging/subscriber.h"

namespace logging::testing {

// 2026-01-02T03:04:05.678901Z
inline std::chrono::system_clock::time_point fixed_time() {
  using namespace std::chrono;
  return sys_days{year{2026} / 1 / 2} + hours{3} + minutes{4} + seconds{5} +
         microseconds{678901};
}

class Capture {
 public:
  explicit Capture(Filter filter = Filter(LevelFilter::Trace))
      : subscriber_(
            std::move(filter),
            {Layer{false, [this](std::string l) { plain.push_back(std::move(l)); }, {}},
             Layer{true, [this](std::string l) { ansi.push_back(std::move(l)); }, {}}},
            Clock{[this] { return utc_; }, [this] { return monotonic_; }}),
        scope_(subscriber_) {}

  void advance(std::chrono::nanoseconds d) {
    utc_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    monotonic_ += d;
  }

  std::vector<std::string> plain;
  std::vector<std::string> ansi;

 private:
  std::chrono::system_clock::time_point utc_ = fixed_time();
  std::chrono::steady_clock::time_point monotonic_{};
  Subscriber subscriber_;
  ScopedDefault scope_;
};

}  // namespace logging::testing
