#include "src/adbc/background_ends.h"

#include <algorithm>

#include "logging/log.h"

namespace adbc::background_ends {

namespace {

constexpr std::string_view kTarget = LOGGING_TARGET("adbc::background_ends");
// The longest pause between two attempts of a step: the bound leaves room for a
// few more attempts even after a long back-off.
constexpr auto kMaxPause = std::chrono::seconds(2);
// How often a caller waiting for an opening request looks at its deadlines.
constexpr auto kOpeningWaitSlice = std::chrono::milliseconds(10);
// A thread without work ends after this long.
constexpr auto kThreadLinger = std::chrono::seconds(10);
// After giving up the requests of its ends, how long the owner waits for them to
// stop as it goes.
constexpr auto kGiveUpWait = std::chrono::seconds(1);

}  // namespace

EndStep roll_back(client::provider::ClientProvider provider, protocol::TxId txid) {
  const auto retry = provider.initial_client().retry_config();
  return {"roll back transaction " + txid.to_string(),
          [provider = std::move(provider), txid]() -> client::error::Result<void> {
            UTIL_ASSIGN_OR_RETURN(client::zerv::Client client, provider.rotating_client());
            return client.rollback_transaction(txid);
          },
          &client::error::Error::names_missing_transaction, retry};
}

EndStep finish_query(client::zerv::Client client,
                     protocol::messages::query::FinishQueryRequest request) {
  const auto retry = client.retry_config();
  return {"finish query " + request.query_id.to_string(),
          [client = std::move(client), request]() -> client::error::Result<void> {
            UTIL_TRY(client.send(request));
            return {};
          },
          &client::error::Error::names_missing_query, retry};
}

namespace {

// Sends one step until it has ended on the server or its bound has passed. The
// pauses end early, and no attempt follows, once a deadline of the thread (the
// owner's going) has passed.
void send_until_ended(const EndStep& step) {
  const auto give_up = Clock::now() + BackgroundEnds::kBound;
  std::chrono::nanoseconds pause{0};
  for (int attempt = 1;; ++attempt) {
    LOGGING_INFO(kTarget, "Ending in the background", logging::text_field("what", step.what),
                 logging::text_field("attempt", attempt));
    const auto sent = [&] {
      const client::http::AbortScope bounded(util::AbortDeadline::after(
          std::min<Clock::duration>(give_up - Clock::now(), BackgroundEnds::kAttemptBound)));
      return step.send();
    }();
    if (sent.ok() || (sent.error().*step.ended_already)()) {
      LOGGING_INFO(kTarget,
                   sent.ok() ? "Ended in the background"
                             : "Ended in the background: the server no longer knows it",
                   logging::text_field("what", step.what));
      return;
    }
    pause = pause.count() == 0 ? std::max<std::chrono::nanoseconds>(
                                     step.retry.initial_delay, std::chrono::milliseconds(1))
                               : std::min<std::chrono::nanoseconds>(pause * 2, kMaxPause);
    if (Clock::now() + pause >= give_up || client::http::AbortScope::passed()) {
      LOGGING_WARN(kTarget, "Gave up ending in the background",
                   logging::text_field("what", step.what),
                   logging::text_field("attempts", attempt),
                   logging::text_field("err", sent.error().to_string()));
      return;
    }
    LOGGING_WARN(kTarget, "Failed to end in the background, retrying",
                 logging::text_field("what", step.what),
                 logging::debug_field("retry_in", pause),
                 logging::text_field("err", sent.error().to_string()));
    client::http::AbortScope::sleep_for(pause);
  }
}

}  // namespace

void send_until_ended(const std::vector<EndStep>& steps) {
  for (const EndStep& step : steps) send_until_ended(step);
}

void BackgroundEnds::Running::add() {
  std::lock_guard lock(mutex_);
  ++count_;
}

void BackgroundEnds::Running::remove() {
  {
    std::lock_guard lock(mutex_);
    --count_;
  }
  changed_.notify_all();
}

size_t BackgroundEnds::Running::count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

bool BackgroundEnds::Running::wait_for_none(Clock::duration limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return count_ == 0; });
}

BackgroundEnds::BackgroundEnds(Clock::duration wait_limit)
    : wait_limit_(wait_limit), threads_("operation-ends", kThreadLinger, kGiveUpWait) {}

BackgroundEnds::~BackgroundEnds() {
  if (running_->wait_for_none(wait_limit_)) return;
  LOGGING_WARN(kTarget, "Giving up the ends still running at release",
               logging::text_field("running", running_->count()));
  closing_->abort_now();
  // The pool waits a moment for them to notice as it goes.
}

void BackgroundEnds::end(std::vector<EndStep> steps) {
  if (steps.empty()) return;
  if (!submit([steps = std::move(steps)] { send_until_ended(steps); })) {
    LOGGING_ERROR(kTarget, "No thread to end in the background; the server ends it itself");
  }
}

bool BackgroundEnds::submit(std::function<void()> task) {
  running_->add();
  const bool submitted =
      threads_.submit([task = std::move(task), closing = closing_, running = running_] {
        {
          const client::http::AbortScope bounded(closing);
          task();
        }
        running->remove();
      });
  if (!submitted) running_->remove();
  return submitted;
}

bool BackgroundEnds::wait_for_opening(Opening& opening) {
  std::unique_lock lock(opening.mutex);
  while (!opening.done.wait_for(lock, kOpeningWaitSlice, [&] { return opening.finished; })) {
    if (client::http::AbortScope::passed()) {
      opening.abandoned = true;
      opening.bound->set(Clock::now() + kBound);
      return false;
    }
  }
  return true;
}

}  // namespace adbc::background_ends
