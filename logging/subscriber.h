// The receiver of every event and span: a level filter, a clock and the output
// layers. One subscriber is installed for the process (logging/init.h sets it
// up); a thread can override it for a scope, which is how tests capture lines.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "logging/filter.h"
#include "logging/format.h"
#include "logging/log.h"
#include "util/result.h"

namespace logging {

struct Clock {
  std::function<std::chrono::system_clock::time_point()> utc_now;
  std::function<std::chrono::steady_clock::time_point()> monotonic_now;

  static Clock system();
};

// One output: the line format with or without colour, and where lines go.
struct Layer {
  bool ansi = false;
  std::function<void(std::string line)> write;
  // Waits until written lines have reached their destination; may be empty.
  std::function<bool(std::chrono::milliseconds timeout)> flush;
};

class Subscriber {
 public:
  Subscriber(Filter filter, std::vector<Layer> layers, Clock clock = Clock::system());

  bool enabled(Level level, std::string_view target) const {
    return static_cast<uint8_t>(level) <= static_cast<uint8_t>(max_level_) &&
           filter_.enabled(level, target);
  }

  // Formats the event with the calling thread's spans and hands it to every layer.
  void event(Level level, std::string_view target, std::string_view message,
             std::span<const Field> fields) const;

  bool flush(std::chrono::milliseconds timeout) const;

  const Clock& clock() const { return clock_; }

 private:
  Filter filter_;
  LevelFilter max_level_;
  std::vector<Layer> layers_;
  Clock clock_;
};

// Installs `subscriber` for the rest of the process; fails, keeping the one in
// place, when a subscriber is installed already.
util::Result<void, std::string> set_global_default(
    std::unique_ptr<Subscriber> subscriber);

// Flushes the process's subscriber; true when everything was written in time.
bool flush(std::chrono::milliseconds timeout);

// Makes `subscriber` receive the calling thread's events until destruction.
class ScopedDefault {
 public:
  explicit ScopedDefault(const Subscriber& subscriber);
  ~ScopedDefault();
  ScopedDefault(const ScopedDefault&) = delete;
  ScopedDefault& operator=(const ScopedDefault&) = delete;

 private:
  const Subscriber* previous_;
};

}  // namespace logging
