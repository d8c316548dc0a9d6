/*
 * Runs the requests that end server-side work (a rollback, a finish-query) off the host's threads,
 * retrying each with doubling pauses until it succeeds, the server says its target is gone, or
 * kBackgroundBound passes. BackgroundEnds owns a pool for start requests and, through Shared, a
 * pool for ends, a running-task counter and a closing deadline. Every submitted task holds its own
 * shared_ptr copies of the counter and the deadline, so they outlive the object. The destructor
 * waits for the count to reach zero, aborts through the closing deadline if that wait runs out,
 * then stops both pools. wait_for_opening lets a caller give up on a start request still in
 * flight.
 */
#include "src/adbc/background_ends.h"

#include <algorithm>

#include "logging/log.h"
#include "src/adbc/bounds.h"

namespace adbc::background_ends {

namespace {

constexpr std::string_view kTarget = LOGGING_TARGET("adbc::background_ends");
// How often a caller waiting for an opening request looks at its deadlines.
constexpr auto kOpeningWaitSlice = std::chrono::milliseconds(10);

}  // namespace

// Each attempt takes a client from provider.rotating_client() anew, while the back-off is read
// once, from the initial client.
EndStep roll_back(client::provider::ClientProvider provider, protocol::TxId txid) {
  const auto retry = provider.initial_client().retry_config();
  return {"roll back transaction " + txid.to_string(),
          [provider = std::move(provider), txid]() -> client::error::Result<void> {
            UTIL_ASSIGN_OR_RETURN(client::zerv::Client client, provider.rotating_client());
            return client.rollback_transaction(txid);
          },
          &client::error::Error::names_missing_transaction, retry};
}

// Every attempt resends the same request through the same client; an error for which
// names_missing_query holds counts as ended.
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
  const auto give_up = Clock::now() + bounds::kBackgroundBound;
  std::chrono::nanoseconds pause{0};
  for (int attempt = 1;; ++attempt) {
    LOGGING_INFO(kTarget, "Ending in the background", logging::text_field("what", step.what),
                 logging::text_field("attempt", attempt));
    const auto sent = [&] {
      // Each attempt's deadline is the shorter of the time left and kBackgroundAttemptBound: with
      // 25s left it is 10s, with 4s left it is 4s.
      const client::http::AbortScope bounded(util::AbortDeadline::after(
          std::min<Clock::duration>(give_up - Clock::now(), bounds::kBackgroundAttemptBound)));
      return step.send();
    }();
    // ended_already is a member-function pointer called on the error, so each step chooses which
    // server answer means its target no longer exists.
    if (sent.ok() || (sent.error().*step.ended_already)()) {
      LOGGING_INFO(kTarget,
                   sent.ok() ? "Ended in the background"
                             : "Ended in the background: the server no longer knows it",
                   logging::text_field("what", step.what));
      return;
    }
    // The first pause is the back-off's initial delay raised to at least 1ms, so doubling can grow
    // from it; later pauses double up to kBackgroundMaxPause. With 100ms: 100, 200, 400, 800,
    // 1600, 2000, 2000ms.
    pause = pause.count() == 0 ? std::max<std::chrono::nanoseconds>(
                                     step.retry.initial_delay, std::chrono::milliseconds(1))
                               : std::min<std::chrono::nanoseconds>(pause * 2, bounds::kBackgroundMaxPause);
    // Gives up before sleeping when the next attempt could not start before give_up, or once any
    // of the thread's abort deadlines (such as closing) has passed.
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

// Steps run in order; a step that gives up does not stop the steps after it.
void send_until_ended(const std::vector<EndStep>& steps) {
  for (const EndStep& step : steps) send_until_ended(step);
}

namespace {

// Counts the tasks queued or running; the owner's going waits for none.
class Running {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void remove() {
    {
      std::lock_guard lock(mutex_);
      --count_;
    }
    // The notify follows the unlock; wait_for_none rechecks count_ under the mutex, so a decrement
    // it waits for cannot be missed.
    changed_.notify_all();
  }
  size_t count() const {
    std::lock_guard lock(mutex_);
    return count_;
  }
  // False when `limit` passes with tasks still counted.
  bool wait_for_none(Clock::duration limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return count_ == 0; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  size_t count_ = 0;  // guarded by mutex_
};

// Only the refusals have text; Taken and Queued are accepted submissions and are never logged.
std::string_view refusal(task_pool::Submitted submitted) {
  switch (submitted) {
    case task_pool::Submitted::Full:
      return "too many ends are waiting for a thread";
    case task_pool::Submitted::NoThread:
      return "no thread could be started";
    case task_pool::Submitted::Stopped:
      return "the database has been released";
    case task_pool::Submitted::Taken:
    case task_pool::Submitted::Queued:
      break;
  }
  return "";
}

}  // namespace

struct BackgroundEnds::Shared {
  // Passes when the owner goes and its wait is over.
  const std::shared_ptr<util::AbortDeadline> closing =
      std::make_shared<util::AbortDeadline>();
  const std::shared_ptr<Running> running = std::make_shared<Running>();
  task_pool::TaskPool ends{"operation-ends",
                           {.threads = kEndThreads, .queued = kQueuedEnds},
                           bounds::kThreadLinger,
                           bounds::kGiveUpWait};

  // Runs `task` on a thread of `pool`, counted and under the closing deadline.
  task_pool::Submitted submit(task_pool::TaskPool& pool, std::function<void()> task) {
    // Counting before submit lets the destructor's wait cover a task from the moment it is queued;
    // a refused task is uncounted at once below.
    running->add();
    const auto submitted =
        pool.submit([task = std::move(task), closing = closing, running = running] {
          {
            // Running under the closing deadline is what lets the destructor's abort_now cut short
            // the task's requests.
            const client::http::AbortScope bounded(closing);
            task();
          }
          running->remove();
        });
    if (!task_pool::accepted(submitted)) running->remove();
    return submitted;
  }

  void end(std::vector<EndStep> steps) {
    if (steps.empty()) return;
    // The names are copied before `steps` moves into the task, so a refused submission can still
    // log each one.
    std::vector<std::string> whats;
    for (const EndStep& step : steps) whats.push_back(step.what);
    const auto submitted =
        submit(ends, [steps = std::move(steps)] { send_until_ended(steps); });
    if (task_pool::accepted(submitted)) return;
    for (const std::string& what : whats) {
      LOGGING_WARN(kTarget,
                   "Dropped an end; what it ends is left for the server to expire",
                   logging::text_field("what", what),
                   logging::text_field("reason", refusal(submitted)));
    }
  }
};

BackgroundEnds::BackgroundEnds(Clock::duration wait_limit)
    : wait_limit_(wait_limit),
      shared_(std::make_shared<Shared>()),
      openings_("operation-opens", {.threads = kOpeningThreads, .queued = 0},
                bounds::kThreadLinger, bounds::kGiveUpWait) {}

BackgroundEnds::~BackgroundEnds() {
  // Returns at once when nothing is counted; otherwise waits up to wait_limit_ and aborts what
  // remains through the closing deadline.
  if (!shared_->running->wait_for_none(wait_limit_)) {
    LOGGING_WARN(kTarget, "Giving up the ends still running at release",
                 logging::text_field("running", shared_->running->count()));
    shared_->closing->abort_now();
  }
  // One moment for both to notice: an opening that ends late finds the ends
  // stopped and logs what it leaves.
  const auto deadline = Clock::now() + bounds::kGiveUpWait;
  openings_.stop(deadline);
  shared_->ends.stop(deadline);
}

void BackgroundEnds::end(std::vector<EndStep> steps) { shared_->end(std::move(steps)); }

// Static so an opening's task can queue through its own copy of Shared after this object has gone.
void BackgroundEnds::end_later(const std::shared_ptr<Shared>& shared,
                               std::vector<EndStep> steps) {
  shared->end(std::move(steps));
}

// The openings pool has no queue, so a submission is accepted only when a thread takes it;
// otherwise the caller runs the request itself.
bool BackgroundEnds::submit_opening(std::function<void()> task) {
  const auto submitted = shared_->submit(openings_, std::move(task));
  if (task_pool::accepted(submitted)) return true;
  LOGGING_INFO(
      kTarget,
      "No driver thread is free for a start request; it runs on the caller's thread",
      logging::text_field("threads", kOpeningThreads));
  return false;
}

void BackgroundEnds::log_left_to_expire(const std::string& what) {
  LOGGING_WARN(
      kTarget,
      "Gave up a start request at the cancel on the caller's thread; what it may have "
      "opened is left for the server to expire",
      logging::text_field("what", what));
}

// Waits in 10ms slices because a passing abort deadline does not signal `done`; each slice checks
// them. `abandoned` is set under the mutex the task takes before reading it, so the task either
// stores its result for this caller or sees `abandoned` and queues the ends itself. The bound
// starts only here, so an opening that is waited for to the end is never limited by it.
bool BackgroundEnds::wait_for_opening(Opening& opening) {
  std::unique_lock lock(opening.mutex);
  while (
      !opening.done.wait_for(lock, kOpeningWaitSlice, [&] { return opening.finished; })) {
    if (client::http::AbortScope::passed()) {
      opening.abandoned = true;
      opening.bound->set(Clock::now() + bounds::kBackgroundBound);
      return false;
    }
  }
  return true;
}

}  // namespace adbc::background_ends
