// The ends of what the driver opened on the server that no host call waits for
// any more: a rollback or a finish-query that failed or was given up, and what a
// start request the host gave up on opened after all. They run on a few driver
// threads of the database, in the order they come, each request retried with the
// connection's back-off until it succeeds, the server answers that what it ends
// no longer exists, or a bound has passed; an end that the server holds up holds
// up the others only once every one of those threads is held. Ends wait for a
// thread in a queue of bounded length, and what finds it full is logged and left
// for the server to expire, so that a server that stops answering costs a
// bounded number of threads. A host call never waits for them, and nothing the
// driver started outlives its operation for longer than that bound while the
// server answers.
//
// Requests that open something (start-transaction, start-query) go out through
// `run_opening`: on a driver thread of their own (never behind the ends), so
// that a caller who gives up (a cancel) has its thread back at once while the
// reply is still read and what it opened is queued to be ended. When none of
// those few threads is free the request runs on the caller's thread, and a
// cancel gives it up there: what it may have opened is logged and left for the
// server to expire.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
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
  // How many ends run at once per database: a few that the server holds leave
  // room for the others, and a server that stops answering costs no more.
  static constexpr size_t kEndThreads = 4;
  // How many ends wait for a thread; more are dropped (logged, and left for the
  // server to expire): a server that holds every end would otherwise make them
  // pile up without limit while the host goes on.
  static constexpr size_t kQueuedEnds = 256;
  // How many start requests run on driver threads at once per database; one
  // more runs on the caller's thread, never behind another request.
  static constexpr size_t kOpeningThreads = 4;

  explicit BackgroundEnds(Clock::duration wait_limit);
  // The database goes: waits at most `wait_limit` for the ends still running or
  // queued, then gives up their requests and waits a moment for them to stop.
  // Nothing they run holds this object, so it goes with the last of its owners.
  ~BackgroundEnds();
  BackgroundEnds(const BackgroundEnds&) = delete;
  BackgroundEnds& operator=(const BackgroundEnds&) = delete;

  // Sends `steps` in order on a driver thread, after the ends queued before.
  void end(std::vector<EndStep> steps);

  // Runs `request`, whose result `T` is a result type (`what` names it for the
  // log: "start transaction"), on a driver thread of its own and waits for its
  // result while none of the calling thread's abort deadlines has passed (see
  // client::http::AbortScope). When the wait is given up the result is nullopt;
  // the request goes on (bounded by bounds::kBackgroundBound), and the steps that `close` makes of
  // its result are queued as ends. Without an abort deadline, or when no such
  // thread is free, it runs on the calling thread, under its deadlines.
  template <class T>
  std::optional<T> run_opening(std::string what, std::function<T()> request,
                               std::function<std::vector<EndStep>(T)> close);

 private:
  // The wait of a caller for a request run on a driver thread.
  struct Opening;
  // What the tasks share with this object: the ends' threads and queue, their
  // count and the closing deadline. An opening's thread queues its ends there
  // also after this object has gone.
  struct Shared;

  // Runs `task` on a thread of the openings, counted and under the closing
  // deadline; whether a thread took it.
  bool submit_opening(std::function<void()> task);
  // Queues the steps of an abandoned opening.
  static void end_later(const std::shared_ptr<Shared>& shared,
                        std::vector<EndStep> steps);
  // Waits for the opening while the calling thread's abort deadlines allow;
  // whether it finished. Giving up starts its bound.
  static bool wait_for_opening(Opening& opening);
  // A request given up on the calling thread: what it opened is not known.
  static void log_left_to_expire(const std::string& what);

  const Clock::duration wait_limit_;
  const std::shared_ptr<Shared> shared_;
  task_pool::TaskPool openings_;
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
    std::string what, std::function<T()> request,
    std::function<std::vector<EndStep>(T)> close) {
  if (client::http::AbortScope::current().empty()) return request();
  auto opening = std::make_shared<Opening>();
  auto result = std::make_shared<std::optional<T>>();
  auto shared_request = std::make_shared<std::function<T()>>(std::move(request));
  const bool submitted = submit_opening(
      [opening, result, shared_request, close = std::move(close), shared = shared_]() {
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
        end_later(shared, close(std::move(reply)));
      });
  if (!submitted) {
    T reply = (*shared_request)();
    if (!reply.ok() && client::http::AbortScope::passed()) log_left_to_expire(what);
    return reply;
  }
  if (!wait_for_opening(*opening)) return std::nullopt;
  return std::move(*result);
}

}  // namespace adbc::background_ends
