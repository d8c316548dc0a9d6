// How one operation ends: which request ends its server transaction, and what
// the host is told. An operation is one execution of a statement (a query, an
// update, an ingestion) or one catalog call. It begins a transaction (under the
// connection's policy, see shared_transaction_context), does its work, and ends:
//
//   Open ─┬─ end ─▶ Committing  ─▶ Committed | CommitFailed | OutcomeUnknown
//         ├───────▶ RollingBack ─▶ RolledBack | RollbackFailed
//         ├───────▶ Left          (Manual, External: the host's or the
//         │                        application's transaction stays open)
//         └───────▶ InBackground  (a start request that a cancel gave up is read
//                                  to its end on a driver thread, which ends what
//                                  it opened and the transaction)
//
// Whichever comes first decides how it ends: the host's cancel, the work's
// failure, or (once the work is done) the sending of the commit. A cancel first
// makes the end a rollback and the host is told CANCELLED; a failure first is
// what the host is told, even when a cancel follows; once the commit is sent the
// host is told its result: its failure (INTERNAL), or that its outcome is unknown
// (IO) when its reply was lost or when it was given up shortly after a cancel.
// A commit or rollback that failed, and a finish-query that could not be sent,
// are left to the background ends, never to the host's thread.
//
// Three deadlines bound the requests, all moved by the cancel: the work's passes
// at once (the host thread's requests stop); the answer's passes after a short
// grace (the host is told then, and the requests ending the operation on the
// host's thread stop); the ending's passes a few seconds later, or when a
// release stops waiting (the requests ending the operation on a driver thread
// stop). What a request given up leaves goes to the background ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/src/messages/query.h"
#include "src/adbc/background_ends.h"
#include "src/adbc/bounds.h"
#include "src/adbc/error.h"
#include "src/adbc/shared_transaction_context.h"
#include "src/client/error.h"
#include "src/client/http/agent.h"
#include "src/client/zerv/client.h"
#include "src/query_state.h"
#include "util/abort_deadline.h"
#include "util/debug.h"

namespace adbc::operation {

using Clock = std::chrono::steady_clock;

class Operation : public std::enable_shared_from_this<Operation> {
 public:
  enum class End {
    Open,
    Committing,
    RollingBack,
    Committed,
    RolledBack,
    CommitFailed,
    RollbackFailed,
    OutcomeUnknown,
    Left,
    InBackground,
  };
  friend void debug_fmt(util::DebugWriter& w, End end);

  // `transaction` is the operation's own handle (SharedTransactionManager::
  // new_operation).
  static std::shared_ptr<Operation> create(
      shared_transaction_context::SharedTransactionManager transaction);

  const shared_transaction_context::SharedTransactionManager& transaction() const {
    return transaction_;
  }

  // ---- the work, on the host's thread ----

  // Passes at the cancel: the work's requests stop then (client::http::AbortScope).
  std::shared_ptr<const util::AbortDeadline> work_deadline() const { return work_; }
  // The operation's transaction, started now when needed. A cancel ends the wait
  // for a transaction being started at once.
  error::Result<protocol::TxId> begin();
  // Sends `request`, which opens something on the server (`what`: "query"), as
  // part of the work. When a cancel gives up waiting for it (nullopt), its reply
  // is still read on a driver thread, and the steps that `close_opened` gives for
  // what it opened run in the background, followed by the end of this
  // operation's transaction. With no such thread free it runs on the host's
  // thread, and a cancel makes it fail like any other start (see
  // BackgroundEnds::run_opening).
  template <class T>
  std::optional<client::error::Result<T>> open(
      std::string_view what, std::function<client::error::Result<T>()> request,
      std::function<std::vector<background_ends::EndStep>(const T&)> close_opened);
  // The whole of an operation on the host's thread: begin, `work` (TxId ->
  // error::Result<T>) under the work's deadline, end, and the answer. The end's
  // failure is appended to the work's, or replaces its success.
  template <class Work>
  auto run(Work work) -> decltype(work(protocol::TxId{}));

  // ---- cancel, from any thread at any time; never waits for a request ----

  // The query the work started; a cancel that came before reaches it now, and
  // its requests that find the transaction gone tell found_transaction_gone.
  void attach_query(query_state::SharedQueryState query);
  // Fails only when the query's state is unusable.
  query_state::Result<void> cancel();

  // ---- the end, on the host's thread or the query's keepalive thread ----

  // Which thread ends the operation, and so which deadline bounds its requests.
  enum class On { HostThread, DriverThread };

  // Finishes the query on the server; a failure other than the server no longer
  // knowing the query or its transaction is retried in the background.
  client::error::Result<void> finish_query(
      On on, const client::zerv::Client& client,
      protocol::messages::query::FinishQueryRequest request);
  // Ends the transaction as the first of cancel, failure and commit decides:
  // commits when `failed` is false and nothing came first, else rolls back.
  // `transaction_gone`: the work found that the server no longer knows the
  // transaction (see found_transaction_gone). Later calls do nothing.
  shared_transaction_context::Result<void> end(On on, bool failed,
                                               bool transaction_gone = false);
  // One of the operation's requests, on any thread, was answered that the server
  // no longer knows its transaction: the connection forgets it, so that nothing
  // uses or ends it again, and a manual transaction's work is lost with it (the
  // host's next commit fails). Never waits.
  void found_transaction_gone();
  // Whether an operation may move from `from` to `to` (see the diagram above).
  static constexpr bool allowed_move(End from, End to);

  // ---- what the host is told ----

  // The work's result, or what takes its place (see above).
  template <class T>
  error::Result<T> answer(error::Result<T> work) const {
    auto instead = told_instead(work.ok() ? nullptr : &work.error());
    if (instead) return util::Err{std::move(*instead)};
    return work;
  }
  // What takes the place of a clean end of the work (a stream's end): the
  // cancel, or the commit's failure; nothing when the operation succeeded.
  std::optional<error::AdbcError> told_instead_of_success() const {
    return told_instead(nullptr);
  }

  // Whose wait for the end: a host call waiting for its answer waits until the
  // end or, after a cancel, until the answer's deadline; a release waits as long
  // and at most bounds::kReleaseWait, then gives the ending up and waits
  // bounds::kGiveUpWait
  // more for it to stop. After a cancel the ending goes on without the host,
  // within its own deadline.
  enum class Waiter { Answer, Release };
  // Waits in slices with `ended_within` (whether what ends the operation has
  // ended, waiting at most the given time); whether it has.
  bool await_end(Waiter waiter,
                 const std::function<bool(std::chrono::nanoseconds)>& ended_within);

  // CANCELLED "Query canceled by user".
  static error::AdbcError canceled_error();

  // Use create().
  explicit Operation(shared_transaction_context::SharedTransactionManager transaction)
      : transaction_(std::move(transaction)) {}

 private:
  enum class First { Nothing, Cancel, WorkFailed, WorkDone };

  // `work_error`: the work's failure, if it failed; a failure that reports the
  // commit's keeps its text.
  std::optional<error::AdbcError> told_instead(const error::AdbcError* work_error) const;
  // The step that ends the transaction after a request the host gave up: the
  // rollback of an auto-commit operation's own transaction; a manual one stays
  // the host's.
  std::optional<background_ends::EndStep> transaction_end_in_background() const;
  // A start request was given up: the background ends what it opened.
  void left_to_background();
  // Records what came first, unless something did already. mutex_ is held.
  void decide_first(First first);
  // Moves to `to`; a move the diagram does not allow is a bug, caught in debug
  // builds and refused (logged) otherwise. mutex_ is held.
  void move_to(End to);
  // The log's name of the request that opens `what` in this operation.
  std::string opening_what(std::string_view what) const;
  // Runs `request` within the ending deadlines of a caller on `on`.
  template <class F>
  auto ending_on(On on, F request) const {
    const client::http::AbortScope ending(ending_);
    const client::http::AbortScope host(on == On::HostThread ? answer_ : nullptr);
    return request();
  }

  const shared_transaction_context::SharedTransactionManager transaction_;
  const std::shared_ptr<util::AbortDeadline> work_ = std::make_shared<util::AbortDeadline>();
  const std::shared_ptr<util::AbortDeadline> answer_ =
      std::make_shared<util::AbortDeadline>();
  const std::shared_ptr<util::AbortDeadline> ending_ =
      std::make_shared<util::AbortDeadline>();

  mutable std::mutex mutex_;
  First first_ = First::Nothing;                        // guarded by mutex_, decide_first
  End end_ = End::Open;                                 // guarded by mutex_, move_to
  bool transaction_gone_ = false;                       // guarded by mutex_
  std::optional<shared_transaction_context::Error> end_error_;  // guarded by mutex_
  std::optional<Clock::time_point> canceled_at_;        // guarded by mutex_
  std::optional<protocol::TxId> txid_;                  // guarded by mutex_
  std::optional<query_state::SharedQueryState> query_;  // guarded by mutex_
};

constexpr bool Operation::allowed_move(End from, End to) {
  switch (from) {
    case End::Open:
      return to == End::Committing || to == End::RollingBack || to == End::Left ||
             to == End::InBackground;
    case End::Committing:
      return to == End::Committed || to == End::CommitFailed || to == End::OutcomeUnknown;
    case End::RollingBack:
      return to == End::RolledBack || to == End::RollbackFailed;
    case End::Committed:
    case End::RolledBack:
    case End::CommitFailed:
    case End::RollbackFailed:
    case End::OutcomeUnknown:
    case End::Left:
    case End::InBackground:
      return false;
  }
  return false;
}

template <class T>
std::optional<client::error::Result<T>> Operation::open(
    std::string_view what, std::function<client::error::Result<T>()> request,
    std::function<std::vector<background_ends::EndStep>(const T&)> close_opened) {
  const client::http::AbortScope work(work_);
  // Made now: the request's thread must not hold this operation, whose owners
  // may all be gone by the time its reply comes.
  std::optional<background_ends::EndStep> then = transaction_end_in_background();
  auto opened = transaction_.ends()->run_opening<client::error::Result<T>>(
      opening_what(what), std::move(request),
      [close_opened, then](client::error::Result<T> late) {
        std::vector<background_ends::EndStep> steps;
        if (late.ok()) steps = close_opened(*late);
        if (then) steps.push_back(*then);
        return steps;
      });
  if (!opened) left_to_background();
  return opened;
}

template <class Work>
auto Operation::run(Work work) -> decltype(work(protocol::TxId{})) {
  using Result = decltype(work(protocol::TxId{}));
  error::Result<protocol::TxId> txid = begin();
  if (!txid.ok()) return answer(Result(util::Err{std::move(txid).error()}));
  Result result = [&] {
    const client::http::AbortScope scope(work_);
    return work(*txid);
  }();
  const bool gone = !result.ok() && result.error().transaction_gone;
  auto ended = end(On::HostThread, /*failed=*/!result.ok(), gone);
  return answer(error::combine(std::move(result), std::move(ended)));
}

}  // namespace adbc::operation
