/*
 * Implements the state one query shares across threads: a mutex-guarded QueryState that starts
 * InProgress with tickets pending and moves to Finished once, after which later transitions keep
 * that first final state. Every transition and query runs through `locked`, which refuses with
 * PoisonedLock once an exception has escaped a callback under the lock. Transitions record debug
 * forms under the lock and log only after releasing it, then wake the `changed` condition variable
 * so paused retries see the end. The same Shared block also counts requests in flight, runs the
 * transaction-gone callback at most once, and owns the abort deadline. The reason types get their
 * user texts, protocol finish reasons and debug forms here.
 */
#include "src/query_state.h"

#include <exception>

#include "logging/log.h"

namespace query_state {
namespace {

using protocol::messages::query::FinishQueryReason;

// Merges several lambdas into one visitor, so std::visit calls the lambda whose parameter matches
// the alternative held.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Deduction guide: lets `Overloaded{lambda1, lambda2}` deduce F... from the lambdas without naming
// their types.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

const std::string& log_target() {
  // Function-local static: the target is built once, on the first call, and later calls return the
  // same string.
  static const std::string target = logging::target("query_state");
  return target;
}

void debug_event(std::string_view message,
                 std::initializer_list<logging::Field> fields = {}) {
  // Every event this file logs goes out at Debug level under the one target.
  logging::emit(logging::Level::Debug, log_target(), message, fields);
}

}  // namespace

void SharedQueryState::log_event(const Event& event, const std::string& value) {
  // A default Event has no message and logs nothing; fatal_client_error passes two such events, so
  // finish_with stays silent for it.
  if (event.message == nullptr) return;
  if (event.field == nullptr) {
    debug_event(event.message);
  } else {
    // The caller chooses `value`: finish_with passes the event's own value on a change, and the
    // found state's debug form when the query had already finished.
    debug_event(event.message, {{event.field, value}});
  }
}

namespace {

FinishResult early(EarlyCancellationReason reason) {
  // Wraps a reason as an early-cancellation result; `failed` below nests one level deeper, as
  // EarlyCancellation{Failed{reason}}.
  return FinishResult{FinishResult::EarlyCancellation{std::move(reason)}};
}

FinishResult failed(FailureReason reason) {
  return early(
      EarlyCancellationReason{EarlyCancellationReason::Failed{std::move(reason)}});
}

}  // namespace

// ---- texts ----

std::string FailureReason::to_string() const {
  return std::visit(
      Overloaded{
          [](const Server& s) {
            // For example, Server{500, "boom"} gives "Server error (status: 500, description:
            // boom)".
            return "Server error (status: " + std::to_string(s.status_code) +
                   ", description: " + s.description + ")";
          },
          [](const ServerQueryStatus& s) {
            return "Query Status Keepalive Failure: " + s.text;
          },
          [](const Stream& s) { return "Stream error: " + s.text; },
          [](const FatalClient& s) { return "Fatal client error: " + s.text; },
      },
      v);
}

std::string EarlyCancellationReason::to_string() const {
  return std::visit(
      Overloaded{
          [](const DroppedBeforeFinished&) {
            return std::string("Stream dropped before EOS");
          },
          [](const Failed& f) { return f.reason.to_string(); },
          [](const CanceledByUser&) { return std::string("Query canceled by user"); },
          [](const Invalidated&) { return std::string("Query invalidated"); },
      },
      v);
}

std::string FinishResult::stop_text() const {
  if (const auto* early = std::get_if<EarlyCancellation>(&v)) {
    // For example, a user cancel gives "Query canceled: Query canceled by user".
    return "Query canceled: " + early->reason.to_string();
  }
  return "Query finished.";
}

FinishQueryReason FinishResult::finish_reason() const {
  const auto* early = std::get_if<EarlyCancellation>(&v);
  // A normal end (Finish) is the only result that reports StreamEnded.
  if (early == nullptr) return FinishQueryReason::StreamEnded;
  return std::visit(
      Overloaded{
          [](const EarlyCancellationReason::DroppedBeforeFinished&) {
            return FinishQueryReason::ReaderDroppedBeforeFinished;
          },
          [](const EarlyCancellationReason::CanceledByUser&) {
            return FinishQueryReason::CanceledByUser;
          },
          [](const EarlyCancellationReason::Invalidated&) {
            return FinishQueryReason::InvalidatedForNewQuery;
          },
          [](const EarlyCancellationReason::Failed& f) {
            return std::visit(
                Overloaded{
                    [](const FailureReason::FatalClient&) {
                      return FinishQueryReason::ClientError;
                    },
                    [](const FailureReason::Server&) {
                      return FinishQueryReason::ServerError;
                    },
                    [](const auto&) { return FinishQueryReason::InvalidServerResponse; },
                },
                f.reason.v);
          },
      },
      early->reason.v);
}

std::string QueryStateError::to_string() const {
  switch (kind) {
    case Kind::PoisonedLock:
      return "Failed to acquire QueryState lock - some other thread that held it "
             "probably "
             "crushed";
    case Kind::EndOfStreamBeforeAllTickets:
      return "Result stream ended before the server reported all result tickets";
  }
  return "";
}

util::IoError QueryStateError::to_io_error() const {
  return util::IoError{util::IoError::Kind::Other, to_string()};
}

// ---- debug forms ----

void debug_fmt(util::DebugWriter& w, InProgressState s) {
  // Any value other than PendingTickets prints as AllTicketsReceived.
  w.raw(s == InProgressState::PendingTickets ? "PendingTickets" : "AllTicketsReceived");
}

void debug_fmt(util::DebugWriter& w, const FailureReason& r) {
  std::visit(Overloaded{
                 [&](const FailureReason::Server& s) {
                   // A Server failure prints as a tuple that wraps a record with its two named
                   // fields.
                   w.tuple("Server")
                       .value(util::DebugWith{[&](util::DebugWriter& inner) {
                         inner.record("Server")
                             .field("status_code", s.status_code)
                             .field("description", s.description)
                             .finish();
                       }})
                       .finish();
                 },
                 [&](const FailureReason::ServerQueryStatus& s) {
                   w.tuple("ServerQueryStatus").value(s.text).finish();
                 },
                 [&](const FailureReason::Stream& s) {
                   w.tuple("Stream").value(s.text).finish();
                 },
                 [&](const FailureReason::FatalClient& s) {
                   w.tuple("FatalClient").value(s.text).finish();
                 },
             },
             r.v);
}

void debug_fmt(util::DebugWriter& w, const EarlyCancellationReason& r) {
  std::visit(
      Overloaded{
          [&](const EarlyCancellationReason::DroppedBeforeFinished&) {
            w.raw("DroppedBeforeFinished");
          },
          [&](const EarlyCancellationReason::Failed& f) {
            w.tuple("Failed").value(f.reason).finish();
          },
          [&](const EarlyCancellationReason::CanceledByUser&) {
            w.raw("CanceledByUser");
          },
          [&](const EarlyCancellationReason::Invalidated&) { w.raw("Invalidated"); },
      },
      r.v);
}

void debug_fmt(util::DebugWriter& w, const FinishResult& r) {
  if (const auto* early = std::get_if<FinishResult::EarlyCancellation>(&r.v)) {
    w.tuple("EarlyCancellation").value(early->reason).finish();
  } else {
    w.raw("Finish");
  }
}

void debug_fmt(util::DebugWriter& w, const QueryState& s) {
  if (const auto* in_progress = std::get_if<QueryState::InProgress>(&s.v)) {
    w.tuple("InProgress").value(in_progress->state).finish();
  } else {
    // Not InProgress means Finished, so std::get cannot throw here.
    w.tuple("Finished").value(std::get<QueryState::Finished>(s.v).result).finish();
  }
}

void debug_fmt(util::DebugWriter& w, const QueryStateError& e) {
  // Any kind other than PoisonedLock prints as EndOfStreamBeforeAllTickets.
  w.raw(e.kind == QueryStateError::Kind::PoisonedLock ? "PoisonedLock"
                                                      : "EndOfStreamBeforeAllTickets");
}

// ---- SharedQueryState ----

SharedQueryState::SharedQueryState(protocol::messages::query::QueryId query_id)
    : shared_(std::make_shared<Shared>()), query_id_(std::move(query_id)) {
  // The other Shared fields start false or zero, with no callback stored and a fresh abort
  // deadline.
  shared_->state.v = QueryState::InProgress{InProgressState::PendingTickets};
}

template <class F>
auto SharedQueryState::locked(F&& f) const
    -> Result<decltype(f(std::declval<QueryState&>()))> {
  // The lock is held while `f` runs, so `f` sees and changes the state atomically with respect to
  // every other method.
  std::lock_guard lock(shared_->mutex);
  if (shared_->poisoned)
    return util::Err{QueryStateError{QueryStateError::Kind::PoisonedLock}};
  // Poisoned unless `f` returns normally.
  struct PoisonGuard {
    bool& poisoned;
    // Counts exceptions already in flight when the guard is built, so an unwinding caller further
    // up does not poison by itself.
    const int exceptions = std::uncaught_exceptions();
    ~PoisonGuard() {
      // More uncaught exceptions than at construction means one is leaving `f`. The guard is
      // declared after the lock and so destroyed first, which means the flag is written while the
      // mutex is still held.
      if (std::uncaught_exceptions() > exceptions) poisoned = true;
    }
  } guard{shared_->poisoned};
  if constexpr (std::is_void_v<decltype(f(shared_->state))>) {
    f(shared_->state);
    // A void `f` still yields a Result, so callers of void transitions see PoisonedLock as well.
    return {};
  } else {
    return f(shared_->state);
  }
}

void SharedQueryState::poison_for_testing() {
  std::lock_guard lock(shared_->mutex);
  shared_->poisoned = true;
}

namespace {

// What a transition saw, so that it logs after the lock is released: the state's
// lock is held for the check and the store only.
struct Outcome {
  bool changed = false;
  std::string before;  // debug form of the state it found
  std::string after;   // debug form of the state it left
};

}  // namespace

Result<void> SharedQueryState::finish_with(FinishResult next,
                                           const Event& in_progress_event,
                                           const Event& finished_event) {
  // Both debug forms are taken under the lock, but only the check and the store need it; the
  // logging waits until the lock is released.
  auto outcome = locked([&](QueryState& state) {
    Outcome o;
    o.before = util::debug_string(state);
    if (state.in_progress()) {
      state.v = QueryState::Finished{std::move(next)};
      o.changed = true;
    }
    o.after = util::debug_string(state);
    return o;
  });
  // On a poisoned lock nothing is logged and no waiter is woken.
  if (!outcome.ok()) return util::Err{outcome.error()};
  if (outcome->changed) {
    // Wakes sleep_while_in_progress, so a retry pause ends early once the query has finished.
    notify_changed();
    log_event(in_progress_event, in_progress_event.value);
  } else {
    log_event(finished_event, outcome->before);
  }
  return {};
}

Result<void> SharedQueryState::invalidate() {
  // Same pattern as finish_with, but its event logs both the previous and the new state.
  auto outcome = locked([](QueryState& state) {
    Outcome o;
    o.before = util::debug_string(state);
    if (state.in_progress()) {
      state.v = QueryState::Finished{
          early(EarlyCancellationReason{EarlyCancellationReason::Invalidated{}})};
      o.changed = true;
    }
    o.after = util::debug_string(state);
    return o;
  });
  if (!outcome.ok()) return util::Err{outcome.error()};
  if (outcome->changed) {
    notify_changed();
    debug_event("Invalidating Query",
                {{"prev", outcome->before}, {"new", outcome->after}});
  } else {
    debug_event("Query already finished nothing to invalidate, keeping finished state.",
                {{"state", outcome->before}});
  }
  return {};
}

Result<void> SharedQueryState::canceled_by_user() {
  // The request is recorded first and independently of the transition, so cancel_requested turns
  // true even for a query that has already finished. A poisoned lock returns here, before any
  // abort.
  UTIL_TRY(locked([this](QueryState&) { shared_->cancel_requested = true; }));
  auto marked = finish_with(
      early(EarlyCancellationReason{EarlyCancellationReason::CanceledByUser{}}),
      {"Query in progress, marking early cancellation by user."},
      {"Query already finished, keeping finished state.", "state"});
  // The host wants its thread back: nothing the query still waits for is needed.
  abort_requests();
  return marked;
}

Result<void> SharedQueryState::error_in_stream(std::string text) {
  debug_event("Reached error in stream", {{"err", text}});
  // Copied before the call because `text` is moved into the FailureReason, and the order in which
  // arguments are evaluated is unspecified.
  const std::string err = text;
  return finish_with(
      failed(FailureReason{FailureReason::Stream{std::move(text)}}),
      {"Query in progress, marking early cancellation by error in stream", "err", err},
      {"Query already finished, keeping finished state.", "state"});
}

Result<void> SharedQueryState::server_status_error(std::string error_text) {
  // The span lives until return, so it covers the transition and its log events.
  logging::Span span(logging::Level::Info, log_target(), "server_status_error",
                     {{"err", error_text}});
  debug_event("Got server status error.");
  return finish_with(
      failed(FailureReason{FailureReason::ServerQueryStatus{std::move(error_text)}}),
      {"Server error and query in progress, setting early cancellation by server "
       "failure."},
      {"Server error but query already in finished state.", "finished"});
}

Result<void> SharedQueryState::server_error(uint32_t status_code,
                                            std::string description) {
  logging::Span span(
      logging::Level::Info, log_target(), "server_error",
      {{"status_code", std::to_string(status_code)}, {"desc", description}});
  debug_event("Got server error.");
  return finish_with(
      failed(FailureReason{FailureReason::Server{status_code, std::move(description)}}),
      {"Server error and query in progress, setting early cancellation by server "
       "failure."},
      {"Server error but query already in finished state.", "finished"});
}

Result<void> SharedQueryState::fatal_client_error(std::string text) {
  debug_event("Fatal client error", {{"err", text}});
  // Both events are empty, so the debug event above is this call's only log line.
  return finish_with(failed(FailureReason{FailureReason::FatalClient{std::move(text)}}),
                     {}, {});
}

Result<void> SharedQueryState::all_tickets_received() {
  // No log and no notification here: this step stays within InProgress, and a finished query is
  // left as it is.
  return locked([](QueryState& state) {
    if (state.in_progress()) {
      state.v = QueryState::InProgress{InProgressState::AllTicketsReceived};
    }
  });
}

Result<void> SharedQueryState::reached_end_of_stream() {
  // Ended: the state moved to Finished. Pending: tickets were still pending and the state was
  // kept. Finished: an earlier final state was kept.
  enum class Seen { Ended, Pending, Finished };
  std::string before;
  auto seen = locked([&before](QueryState& state) {
    before = util::debug_string(state);
    const auto* in_progress = std::get_if<QueryState::InProgress>(&state.v);
    if (in_progress == nullptr) return Seen::Finished;
    if (in_progress->state == InProgressState::PendingTickets) return Seen::Pending;
    // Only AllTicketsReceived reaches here; the normal Finish result is stored.
    state.v = QueryState::Finished{FinishResult{FinishResult::Finish{}}};
    return Seen::Ended;
  });
  if (!seen.ok()) return util::Err{seen.error()};
  switch (*seen) {
    case Seen::Ended:
      notify_changed();
      debug_event("Reached end of stream, query in progress setting to finished.");
      return {};
    case Seen::Finished:
      debug_event("Already marked as finished", {{"finished", before}});
      return {};
    case Seen::Pending:
      // Reporting the end here would hide results of tickets not yet announced.
      debug_event("Reached end of stream before all tickets were received",
                  {{"state", before}});
      return util::Err{
          QueryStateError{QueryStateError::Kind::EndOfStreamBeforeAllTickets}};
  }
  // Not reached, since the switch covers all three values of Seen.
  return {};
}

Result<FinishQueryReason> SharedQueryState::finish_result_on_drop_stream() {
  // Finishes an in-progress query as dropped, then reads the finish reason of whatever final state
  // holds. For example, a query that had already failed with Server keeps that state and yields
  // ServerError.
  auto reason = locked([](QueryState& state) {
    if (state.in_progress()) {
      state.v = QueryState::Finished{early(
          EarlyCancellationReason{EarlyCancellationReason::DroppedBeforeFinished{}})};
    }
    return std::get<QueryState::Finished>(state.v).result.finish_reason();
  });
  // Runs even when the state was already final or the lock was poisoned.
  notify_changed();
  return reason;
}

Result<std::variant<InProgressState, StopText>> SharedQueryState::in_progress_state()
    const {
  return locked([](QueryState& state) -> std::variant<InProgressState, StopText> {
    if (const auto* in_progress = std::get_if<QueryState::InProgress>(&state.v)) {
      // While in progress, returns the ticket phase; once finished, returns the stop text instead.
      return in_progress->state;
    }
    return StopText{std::get<QueryState::Finished>(state.v).result.stop_text()};
  });
}

Result<std::optional<std::string>> SharedQueryState::should_stop() const {
  return locked([](QueryState& state) -> std::optional<std::string> {
    // nullopt while in progress. A normal end gives "Query finished.", an early one "Query
    // canceled: …".
    if (state.in_progress()) return std::nullopt;
    return std::get<QueryState::Finished>(state.v).result.stop_text();
  });
}

Result<std::optional<std::string>> SharedQueryState::early_cancellation_reason() const {
  return locked([](QueryState& state) -> std::optional<std::string> {
    const auto* finished = std::get_if<QueryState::Finished>(&state.v);
    // nullopt both while in progress and after a normal Finish; only an early end yields its
    // reason text.
    if (finished == nullptr) return std::nullopt;
    const auto* early_result =
        std::get_if<FinishResult::EarlyCancellation>(&finished->result.v);
    if (early_result == nullptr) return std::nullopt;
    return early_result->reason.to_string();
  });
}

Result<QueryState> SharedQueryState::snapshot() const {
  // Returns the state by value, so the caller's copy does not follow later transitions.
  return locked([](QueryState& state) { return state; });
}

bool SharedQueryState::cancel_requested() const {
  auto requested = locked([this](QueryState&) { return shared_->cancel_requested; });
  // A poisoned lock reads as not requested.
  return requested.ok() && *requested;
}

bool SharedQueryState::finished_by_failure() const {
  auto failed = locked([](QueryState& state) {
    const auto* finished = std::get_if<QueryState::Finished>(&state.v);
    if (finished == nullptr) return false;
    const auto* early =
        std::get_if<FinishResult::EarlyCancellation>(&finished->result.v);
    return early != nullptr &&
           std::holds_alternative<EarlyCancellationReason::Failed>(early->reason.v);
  });
  // A poisoned lock reads as not failed.
  return failed.ok() && *failed;
}

// ---- the query's transaction ----

void SharedQueryState::on_transaction_gone(std::function<void()> told) {
  {
    std::lock_guard lock(shared_->mutex);
    // Before the transaction is gone, the callback is stored and replaces any earlier one.
    if (!shared_->transaction_gone) {
      shared_->on_transaction_gone = std::move(told);
      return;
    }
  }
  // Called outside the lock, so `told` may call back into this state without deadlocking.
  told();
}

void SharedQueryState::transaction_gone() const {
  std::function<void()> told;
  {
    std::lock_guard lock(shared_->mutex);
    // Only the first report takes the stored callback; later reports return without running
    // anything.
    if (shared_->transaction_gone) return;
    shared_->transaction_gone = true;
    told = std::move(shared_->on_transaction_gone);
  }
  // The callback is empty when none was registered; it runs after the lock is released.
  if (told) told();
}

// ---- the query's requests ----

SharedQueryState::RequestInFlight::RequestInFlight(const SharedQueryState& state)
    : shared_(state.shared_) {
  // Holds its own reference to Shared, so the count stays valid even if every SharedQueryState
  // handle is gone.
  std::lock_guard lock(shared_->mutex);
  ++shared_->requests_in_flight;
}

SharedQueryState::RequestInFlight::~RequestInFlight() {
  bool idle;
  {
    std::lock_guard lock(shared_->mutex);
    idle = --shared_->requests_in_flight == 0;
  }
  // Only the step to zero wakes wait_for_requests_in_flight; the notification comes after the lock
  // is released.
  if (idle) shared_->changed.notify_all();
}

bool SharedQueryState::wait_for_requests_in_flight(
    std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(shared_->mutex);
  // The predicate guards against spurious wake-ups. The result is the predicate's value, so
  // reaching zero just as the time runs out still counts as true.
  return shared_->changed.wait_for(lock, timeout,
                                   [&] { return shared_->requests_in_flight == 0; });
}

std::shared_ptr<const util::AbortDeadline> SharedQueryState::abort_deadline() const {
  // Shares ownership of the deadline, so HTTP transfers can keep watching it after this handle is
  // gone.
  return shared_->abort;
}


void SharedQueryState::abort_requests() const {
  {
    // Under the lock, so that a pause that has just checked the deadline is
    // waiting by the time it is notified.
    std::lock_guard lock(shared_->mutex);
    shared_->abort->abort_now();
  }
  // Also wakes sleep_while_in_progress, whose predicate sees the deadline as passed.
  notify_changed();
}

void SharedQueryState::sleep_while_in_progress(std::chrono::nanoseconds delay) const {
  std::unique_lock lock(shared_->mutex);
  shared_->changed.wait_for(lock, delay, [&] {
    // The pause ends early on poisoning, on the query's end or on an abort; otherwise it lasts the
    // full `delay`.
    return shared_->poisoned || !shared_->state.in_progress() || shared_->abort->passed();
  });
}

}  // namespace query_state
