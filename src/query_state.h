// The shared state of one running query: whether it still runs and, once it has
// ended, how. The statement, the result reader, the keepalive and fetcher threads
// and the server client's stop check all hold copies of one handle.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "protocol/src/messages/query.h"
#include "util/abort_deadline.h"
#include "util/debug.h"
#include "util/io.h"
#include "util/result.h"

namespace query_state {

enum class InProgressState { PendingTickets, AllTicketsReceived };

struct FailureReason {
  struct Server {
    uint32_t status_code = 0;
    std::string description;
  };
  struct ServerQueryStatus {
    std::string text;
  };
  struct Stream {
    std::string text;
  };
  struct FatalClient {
    std::string text;
  };
  std::variant<Server, ServerQueryStatus, Stream, FatalClient> v;

  std::string to_string() const;
};

struct EarlyCancellationReason {
  struct DroppedBeforeFinished {};
  struct Failed {
    FailureReason reason;
  };
  struct CanceledByUser {};
  struct Invalidated {};
  std::variant<DroppedBeforeFinished, Failed, CanceledByUser, Invalidated> v;

  std::string to_string() const;
};

struct FinishResult {
  struct Finish {};
  struct EarlyCancellation {
    EarlyCancellationReason reason;
  };
  std::variant<Finish, EarlyCancellation> v;

  // The reason sent with the finish-query request.
  protocol::messages::query::FinishQueryReason finish_reason() const;
  // "Query finished." or "Query canceled: {reason}"
  std::string stop_text() const;
};

struct QueryState {
  struct InProgress {
    InProgressState state;
  };
  struct Finished {
    FinishResult result;
  };
  std::variant<InProgress, Finished> v;

  bool in_progress() const { return v.index() == 0; }
};

void debug_fmt(util::DebugWriter& w, InProgressState s);
void debug_fmt(util::DebugWriter& w, const FailureReason& r);
void debug_fmt(util::DebugWriter& w, const EarlyCancellationReason& r);
void debug_fmt(util::DebugWriter& w, const FinishResult& r);
void debug_fmt(util::DebugWriter& w, const QueryState& s);

struct QueryStateError {
  enum class Kind {
    // A thread ended abnormally while it held the state's lock.
    PoisonedLock,
    // The result stream ended before the server reported all result tickets, so
    // results may be missing; the query is not reported as finished.
    EndOfStreamBeforeAllTickets,
  };
  Kind kind = Kind::PoisonedLock;

  std::string to_string() const;
  // Kind Other with the error's text.
  util::IoError to_io_error() const;
  friend void debug_fmt(util::DebugWriter& w, const QueryStateError& e);
  friend bool operator==(const QueryStateError&, const QueryStateError&) = default;
};

template <class T>
using Result = util::Result<T, QueryStateError>;

// The stop text of a finished query, returned where the state is asked whether
// it is still in progress.
struct StopText {
  std::string text;
};

class SharedQueryState {
  struct Shared;

 public:
  // A new query, in progress with tickets pending.
  explicit SharedQueryState(protocol::messages::query::QueryId query_id);

  const protocol::messages::query::QueryId& query_id() const { return query_id_; }

  // Transitions: each moves an in-progress query to its final state and leaves a
  // finished one as it is (which is no error).
  Result<void> invalidate();
  // Also records the host's request (see cancel_requested) and aborts the
  // query's requests in flight, whatever the state.
  Result<void> canceled_by_user();
  Result<void> error_in_stream(std::string text);
  // `error_text` is the text of the keepalive thread's failure.
  Result<void> server_status_error(std::string error_text);
  Result<void> server_error(uint32_t status_code, std::string description);
  Result<void> fatal_client_error(std::string text);
  Result<void> all_tickets_received();
  // Only from AllTicketsReceived; from PendingTickets the state is kept and
  // EndOfStreamBeforeAllTickets is returned.
  Result<void> reached_end_of_stream();
  // Marks a dropped reader and returns the finish reason of the final state.
  Result<protocol::messages::query::FinishQueryReason> finish_result_on_drop_stream();

  // Queries; they never change the state.
  Result<std::variant<InProgressState, StopText>> in_progress_state() const;
  Result<std::optional<std::string>> should_stop() const;
  Result<std::optional<std::string>> early_cancellation_reason() const;
  Result<QueryState> snapshot() const;

  // True once the host has asked to cancel, whatever state the query had then (a
  // query that failed before can still be cancelled by a host waiting on it).
  bool cancel_requested() const;
  // True once the query has finished by a failure (of the server, its status, its
  // stream or the client), not by the host's cancel, a drop or its end.
  bool finished_by_failure() const;

  // ---- the query's transaction ----

  // `told` runs, once, on the thread that learns that the server no longer
  // knows the query's transaction (at once when that is known already). The
  // owner of the transaction decides what follows.
  void on_transaction_gone(std::function<void()> told);
  // One of the query's requests was answered that its transaction is gone.
  void transaction_gone() const;

  // ---- the query's requests (status, data and finish-data attempts) ----

  // Counts one attempt while it is being sent; the stop check comes after it, so
  // that once the query has finished and no attempt is counted none can follow.
  class RequestInFlight {
   public:
    explicit RequestInFlight(const SharedQueryState& state);
    ~RequestInFlight();
    RequestInFlight(const RequestInFlight&) = delete;
    RequestInFlight& operator=(const RequestInFlight&) = delete;

   private:
    std::shared_ptr<Shared> shared_;
  };
  // Waits until no attempt is being sent, at most `timeout`; false on time-out.
  bool wait_for_requests_in_flight(std::chrono::nanoseconds timeout) const;
  // When the query's requests still in flight are given up: at once after a
  // cancel or a dropped reader. The HTTP transfers of the query's attempts watch it.
  std::shared_ptr<const util::AbortDeadline> abort_deadline() const;
  void abort_requests() const;
  // A retry's pause: sleeps `delay`, or less once the query has finished (its
  // next attempt would fail the stop check anyway).
  void sleep_while_in_progress(std::chrono::nanoseconds delay) const;

  // Makes the state unusable, as a thread ending abnormally under the lock would.
  void poison_for_testing();

 private:
  struct Shared {
    std::mutex mutex;
    QueryState state;                                                  // guarded by mutex
    bool poisoned = false;                                             // guarded by mutex
    bool cancel_requested = false;                                     // guarded by mutex
    int requests_in_flight = 0;                                        // guarded by mutex
    bool transaction_gone = false;                                     // guarded by mutex
    std::function<void()> on_transaction_gone;                         // guarded by mutex
    // Notified when the query finishes and when no request is in flight any more.
    std::condition_variable changed;
    const std::shared_ptr<util::AbortDeadline> abort =
        std::make_shared<util::AbortDeadline>();
  };
  // Wakes the waiters of `changed` after a transition.
  void notify_changed() const { shared_->changed.notify_all(); }

  // Runs `f(state)` under the lock; a poisoned lock gives PoisonedLock. If `f`
  // ends by an exception the lock stays poisoned.
  template <class F>
  auto locked(F&& f) const -> Result<decltype(f(std::declval<QueryState&>()))>;

  // A DEBUG event with at most one field; the field of a finished-state event
  // gets the state's debug form.
  struct Event {
    Event() = default;
    Event(const char* message, const char* field = nullptr, std::string value = {})
        : message(message), field(field), value(std::move(value)) {}
    const char* message = nullptr;
    const char* field = nullptr;
    std::string value;
  };
  static void log_event(const Event& event, const std::string& value);

  // Moves an in-progress query to `next` and logs `in_progress_event`, or keeps a
  // finished one and logs `finished_event`.
  Result<void> finish_with(FinishResult next, const Event& in_progress_event,
                           const Event& finished_event);

  std::shared_ptr<Shared> shared_;
  protocol::messages::query::QueryId query_id_;
};

}  // namespace query_state
