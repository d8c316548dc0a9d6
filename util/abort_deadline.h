// When a piece of blocking work is given up: never at first; then at once (a
// cancel) or at a time limit (a release that may wait only so long). Whoever
// waits checks it; whoever gives up moves it, from any thread, at any time.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

namespace util {

class AbortDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  // A deadline `limit` from now, for a wait that may take only so long.
  static std::shared_ptr<AbortDeadline> after(Clock::duration limit) {
    auto deadline = std::make_shared<AbortDeadline>();
    deadline->set(Clock::now() + limit);
    return deadline;
  }

  void abort_now() { set(Clock::time_point::min()); }
  void set(Clock::time_point at) { at_.store(at.time_since_epoch().count()); }
  // Moves the deadline to `at` unless it is earlier already.
  void bring_forward(Clock::time_point at) {
    const Clock::rep wanted = at.time_since_epoch().count();
    Clock::rep current = at_.load();
    while (wanted < current && !at_.compare_exchange_weak(current, wanted)) {
    }
  }
  bool passed() const { return Clock::now().time_since_epoch().count() >= at_.load(); }

 private:
  std::atomic<Clock::rep> at_{Clock::time_point::max().time_since_epoch().count()};
};

}  // namespace util
