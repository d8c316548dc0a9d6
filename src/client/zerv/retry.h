// Retries of the server calls that may be repeated: exponential back-off without
// jitter, for transport failures and the server's SlowDown answer only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "src/client/error.h"
#include "util/debug.h"

namespace client::zerv {

struct ExponentialBackoffRetryConfig {
  uint64_t max_retry_attempts = 3;  // retries after the first attempt
  std::chrono::nanoseconds initial_delay = std::chrono::milliseconds(1);

  friend void debug_fmt(util::DebugWriter& w, const ExponentialBackoffRetryConfig& c) {
    w.record("ExponentialBackoffRetryConfig")
        .field("max_retry_attempts", c.max_retry_attempts)
        .field("initial_delay", c.initial_delay)
        .finish();
  }
};

// The delays of one call: the initial delay, then doubling under a 60 s cap, at
// most `max_retry_attempts` of them.
class Backoff {
 public:
  static constexpr std::chrono::nanoseconds kMaxDelay = std::chrono::seconds(60);

  explicit Backoff(const ExponentialBackoffRetryConfig& config) : config_(config) {}
  // The next delay, or nothing once the retries are used up.
  std::optional<std::chrono::nanoseconds> next_delay();

 private:
  ExponentialBackoffRetryConfig config_;
  uint64_t taken_ = 0;
  std::chrono::nanoseconds previous_{0};
};

// Which transport failures a call may repeat.
enum class NetworkRetry {
  // Every transport failure: the call only reads, or repeating it is harmless.
  Always,
  // Only failures before any byte of the request can have reached the server: a
  // repeated start-query could run an INSERT or DDL statement twice.
  BeforeRequestSent,
};

// Whether `error` is worth another attempt: a transport failure (see `network`),
// or a server error document with the code SlowDown.
bool is_retried(const error::Error& error, NetworkRetry network);

using Sleeper = std::function<void(std::chrono::nanoseconds)>;
// Sleeps `delay`, or less once a deadline of the calling thread's abort scopes
// has passed (see http::AbortScope).
void sleep_for(std::chrono::nanoseconds delay);
// Whether the calling thread has given up on its requests: a retry then stops.
bool caller_gave_up();

// Logs WARN "Failed to {name}, Retrying.." with the delay and the error.
void announce_retry(std::string_view call_name, std::chrono::nanoseconds delay,
                    const error::Error& error);

// Runs `attempt` (returning error::Result<T>) until it succeeds, fails with an
// error that is not retried, or the back-off is used up (the last error). A
// pause ends, and no attempt follows it, once the calling thread's abort
// deadline has passed: a bounded release or a cancel is not held up by the
// back-off.
template <class Attempt>
auto send_with_retry(std::string_view call_name,
                     const ExponentialBackoffRetryConfig& config, Attempt&& attempt,
                     NetworkRetry network = NetworkRetry::Always,
                     const Sleeper& sleep = sleep_for) -> decltype(attempt()) {
  Backoff backoff(config);
  while (true) {
    auto result = attempt();
    if (result.ok() || !is_retried(result.error(), network)) return result;
    const auto delay = backoff.next_delay();
    if (!delay) return result;
    announce_retry(call_name, *delay, result.error());
    sleep(*delay);
    if (caller_gave_up()) return result;
  }
}

}  // namespace client::zerv
