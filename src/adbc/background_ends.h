// The ends of what the driver opened on the server that no host call waits for
// any more: a rollback or a finish-query that failed or was given up, and what a
// start request the host gave up on opened after all. They run on the database's
// driver threads, each request retried with the connection's back-off until it
// succeeds, the server answers that what it ends no longer exists, or a bound has
// passed; one end that the server holds up does not hold up the others. A host
// call therefore never waits for them, and nothing the driver started outlives
// its operation for longer than that bound while the server answers.
//
// Requests that open something (start-transaction, start-query) go out through
// `run_opening`: on a driver thread, so that a caller who gives up (a cancel) has
// its thread back at once while the reply is still read and what it opened is
// ended here.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "protocol/src/lib.h"
#include "protocol/src/messages/query.h"
#include "src/client/error.h"
#include "src/client/http/agent.h"
#include "src/client/provider.h"
#include "src/client/zerv/client.h"
#include "src/client/zerv/retry.h"
#include "src/task_pool.h"

namespace adbc::background_ends {

using Clock = std::chrono::steady_clock;

// One request that ends something on the server; safe to send again.
struct EndStep {
  std::string what;  // for the log: "roll back transaction 1004"
  std::function<client::error::Result<void>()> send;
  // The server's answer that what the step ends no longer exists.
  bool (client::error::Error::*ended_already)() const;
  // The connection's back-off, which paces the attempts.
  client::zerv::ExponentialBackoffRetryConfig retry;
};

EndStep roll_back(client::provider::ClientProvider provider, protocol::TxId txid);
EndStep finish_query(client::zerv::Client client,
                     protocol::messages::query::FinishQueryRequest request);

// Sends `steps` in order on the calling thread, each until it has ended on the
// server or its bound has passed.
void send_until_ended(const std::vector<EndStep>& steps);

class BackgroundEnds {
 public:
  // How long each step of an end is tried.
  static constexpr auto kBound = std::chrono::seconds(30);
  // How long one attempt may wait for its reply.
  static constexpr auto kAttemptBound = std::chrono::seconds(10);

  explicit BackgroundEnds(Clock::duration wait_limit);
  // The database goes: waits at most `wait_limit` for the ends still running,
  // then gives up their requests and waits a moment for them to stop. Nothing
  // they run holds this object, so it goes with the last of its owners.
  ~BackgroundEnds();
  BackgroundEnds(const BackgroundEnds&) = delete;
  BackgroundEnds& operator=(const BackgroundEnds&) = delete;

  // Sends `steps` in order on a driver thread.
  void end(std::vector<EndStep> steps);

  // Runs `request` on a driver thread and waits for its result while none of the
  // calling thread's abort deadlines has passed (see client::http::AbortScope);
  // without such a deadline it runs on the calling thread. When the wait is given
  // up the result is nullopt; the request goes on (bounded by kBound), and the
  // steps that `close` makes of its result are sent on that thread.
  template <class T>
  std::optional<T> run_opening(std::function<T()> request,
                               std::function<std::vector<EndStep>(T)> close);

 private:
  // The wait of a caller for a request run on a driver thread.
  struct Opening;
  // Counts the tasks running; the destructor waits for none.
  class Running {
   public:
    void add();
    void remove();
    size_t count() const;
    bool wait_for_none(Clock::duration limit) const;

   private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    size_t count_ = 0;  // guarded by mutex_
  };

  // Runs `task` on a driver thread, counted and under the closing deadline;
  // false when no thread could take it.
  bool submit(std::function<void()> task);
  // Waits for the opening while the calling thread's abort deadlines allow;
  // whether it finished. Giving up starts its bound.
  static bool wait_for_opening(Opening& opening);

  const Clock::duration wait_limit_;
  // Passes when the owner goes and its wait is over.
  const std::shared_ptr<util::AbortDeadline> closing_ =
      std::make_shared<util::AbortDeadline>();
  const std::shared_ptr<Running> running_ = std::make_shared<Running>();
  task_pool::TaskPool threads_;
};

using SharedBackgroundEnds = std::shared_ptr<BackgroundEnds>;

struct BackgroundEnds::Opening {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;   // guarded by mutex
  bool abandoned = false;  // guarded by mutex
  // Bounds the request once it is abandoned.
  const std::shared_ptr<util::AbortDeadline> bound =
      std::make_shared<util::AbortDeadline>();
};

template <class T>
std::optional<T> BackgroundEnds::run_opening(
    std::function<T()> request, std::function<std::vector<EndStep>(T)> close) {
  if (client::http::AbortScope::current().empty()) return request();
  auto opening = std::make_shared<Opening>();
  auto result = std::make_shared<std::optional<T>>();
  auto shared_request = std::make_shared<std::function<T()>>(std::move(request));
  const bool submitted =
      submit([opening, result, shared_request, close = std::move(close)]() mutable {
        T reply = [&] {
          const client::http::AbortScope bounded(opening->bound);
          return (*shared_request)();
        }();
        std::unique_lock lock(opening->mutex);
        opening->finished = true;
        if (!opening->abandoned) {
          *result = std::move(reply);
          lock.unlock();
          opening->done.notify_all();
          return;
        }
        lock.unlock();
        send_until_ended(close(std::move(reply)));
      });
  // Without a thread of its own the request runs here, as it would unbounded.
  if (!submitted) return (*shared_request)();
  if (!wait_for_opening(*opening)) return std::nullopt;
  return std::move(*result);
}

}  // namespace adbc::background_ends
