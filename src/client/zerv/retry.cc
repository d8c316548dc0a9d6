/*
 * Implements the back-off schedule, the decision whether a failed call is retried, and the sleep,
 * abort and logging hooks that send_with_retry uses between attempts.
 */
#include "src/client/zerv/retry.h"

#include "logging/log.h"

namespace client::zerv {

std::optional<std::chrono::nanoseconds> Backoff::next_delay() {
  if (taken_ >= config_.max_retry_attempts) return std::nullopt;
  std::chrono::nanoseconds delay;
  if (taken_ == 0) {
    delay = config_.initial_delay;  // unchanged, even above the cap
  } else if (previous_ >= kMaxDelay) {
    delay = kMaxDelay;
  } else {
    // With a 1 ms initial delay and three retries, the delays are 1, 2 and 4 ms, then none.
    // Because of the cap check above, a previous delay already at 60 s is never doubled.
    delay = std::min(previous_ * 2, kMaxDelay);
  }
  ++taken_;
  previous_ = delay;
  return delay;
}

bool is_retried(const error::Error& error, NetworkRetry network) {
  if (const auto* transport = error.transport_error()) {
    if (transport->aborted) return false;  // the caller gave up on the call
    return network == NetworkRetry::Always || transport->before_request_sent;
  }
  // Any other error, such as a decode failure or a different server code, ends the retries.
  if (const auto* server = error.server_error()) return server->error_code.is_slow_down();
  return false;
}

void sleep_for(std::chrono::nanoseconds delay) { http::AbortScope::sleep_for(delay); }

bool caller_gave_up() { return http::AbortScope::passed(); }

void announce_retry(std::string_view call_name, std::chrono::nanoseconds delay,
                    const error::Error& error) {
  static const std::string target = logging::target("client::zerv");
  logging::emit(
      logging::Level::Warn, target,
      "Failed to " + std::string(call_name) + ", Retrying..",
      {{"retry_in", util::debug_string(delay)}, {"err", util::debug_string(error)}});
}

}  // namespace client::zerv
