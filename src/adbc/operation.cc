#include "src/adbc/operation.h"

#include <algorithm>
#include <cassert>

#include "logging/log.h"

namespace adbc::operation {

namespace {

constexpr std::string_view kTarget = LOGGING_TARGET("adbc::operation");
// How often a wait for the end looks again at its limit (a cancel may move it).
constexpr auto kWaitSlice = std::chrono::milliseconds(20);

using shared_transaction_context::SharedTransactionManager;

// A commit given up at the end of a cancel's grace: the server may have
// committed it or not.
error::AdbcError commit_given_up_error() {
  return error::AdbcError::make(
      error::Status::Io,
      "The outcome of the commit is unknown: it was given up after the cancel, "
      "before the server's reply");
}

}  // namespace

void debug_fmt(util::DebugWriter& w, Operation::End end) {
  static constexpr std::string_view kNames[] = {
      "Open",         "Committing",     "RollingBack",    "Committed", "RolledBack",
      "CommitFailed", "RollbackFailed", "OutcomeUnknown", "Left",      "InBackground"};
  w.raw(kNames[static_cast<size_t>(end)]);
}

std::shared_ptr<Operation> Operation::create(SharedTransactionManager transaction) {
  return std::make_shared<Operation>(std::move(transaction));
}

error::Result<protocol::TxId> Operation::begin() {
  auto txid = [&] {
    const client::http::AbortScope work(work_);
    return transaction_.begin_operation();
  }();
  if (!txid.ok()) return util::Err{to_adbc_error(txid.error())};
  std::lock_guard lock(mutex_);
  txid_ = *txid;
  return *txid;
}

void Operation::attach_query(query_state::SharedQueryState query) {
  bool canceled = false;
  {
    std::lock_guard lock(mutex_);
    query_ = query;
    canceled = canceled_at_.has_value();
  }
  // The query's threads may outlive every owner of this operation.
  query.on_transaction_gone([weak = weak_from_this()] {
    if (auto operation = weak.lock()) operation->found_transaction_gone();
  });
  if (canceled) (void)query.canceled_by_user();
}

query_state::Result<void> Operation::cancel() {
  const auto now = Clock::now();
  std::optional<query_state::SharedQueryState> query;
  {
    std::lock_guard lock(mutex_);
    if (!canceled_at_) canceled_at_ = now;
    query = query_;
    // A query that has failed already has decided how the operation ends.
    decide_first(query && query->finished_by_failure() ? First::WorkFailed : First::Cancel);
  }
  ending_->bring_forward(now + bounds::kCanceledEnding);
  answer_->bring_forward(now + bounds::kCancelGrace);
  work_->abort_now();
  if (!query) return {};
  return query->canceled_by_user();
}

client::error::Result<void> Operation::finish_query(
    On on, const client::zerv::Client& client,
    protocol::messages::query::FinishQueryRequest request) {
  auto finished = ending_on(on, [&] { return client.finish_query(request); });
  if (finished.ok()) return finished;
  // The server ended the queries of a transaction it no longer knows.
  if (finished.error().names_missing_transaction()) {
    found_transaction_gone();
  } else if (!finished.error().names_missing_query()) {
    transaction_.ends()->end({background_ends::finish_query(client, request)});
  }
  return finished;
}

shared_transaction_context::Result<void> Operation::end(On on, bool failed,
                                                        bool transaction_gone) {
  // Nothing is left to end of a transaction that the server no longer knows,
  // and no later operation may use it.
  if (transaction_gone) found_transaction_gone();
  bool commit = false;
  {
    std::lock_guard lock(mutex_);
    if (end_ != End::Open) return {};
    decide_first(failed ? First::WorkFailed : First::WorkDone);
    commit = first_ == First::WorkDone;
    move_to(!transaction_.is_auto() ? End::Left
            : commit                ? End::Committing
                                    : End::RollingBack);
  }
  auto ended =
      ending_on(on, [&] { return transaction_.end_operation(/*failed=*/!commit); });
  if (!transaction_.is_auto()) return ended;
  {
    std::lock_guard lock(mutex_);
    if (ended.ok()) {
      move_to(commit ? End::Committed : End::RolledBack);
    } else {
      move_to(!commit                                   ? End::RollbackFailed
              : ended.error().is_commit_outcome_unknown() ? End::OutcomeUnknown
                                                          : End::CommitFailed);
      end_error_ = ended.error();
    }
  }
  // What the failed end left open is rolled back without the caller.
  if (!ended.ok()) {
    if (auto rollback = transaction_.leftover_rollback()) {
      transaction_.ends()->end({std::move(*rollback)});
    }
  }
  return ended;
}

void Operation::found_transaction_gone() {
  std::optional<protocol::TxId> txid;
  {
    std::lock_guard lock(mutex_);
    if (transaction_gone_) return;
    transaction_gone_ = true;
    txid = txid_;
  }
  if (txid) transaction_.forget_transaction(*txid);
}

void Operation::decide_first(First first) {
  if (first_ == First::Nothing) first_ = first;
}

void Operation::move_to(End to) {
  const bool allowed = allowed_move(end_, to);
  assert(allowed);
  if (!allowed) {
    LOGGING_ERROR(kTarget, "Refused an operation's move that its ends do not allow",
                  logging::debug_field("from", end_), logging::debug_field("to", to));
    return;
  }
  LOGGING_DEBUG(kTarget, "Operation moved", logging::debug_field("from", end_),
                logging::debug_field("to", to));
  end_ = to;
}

std::optional<background_ends::EndStep> Operation::transaction_end_in_background() const {
  if (!transaction_.is_auto()) return std::nullopt;
  std::lock_guard lock(mutex_);
  if (!txid_) return std::nullopt;
  return transaction_.rollback_step(*txid_);
}

std::string Operation::opening_what(std::string_view what) const {
  std::lock_guard lock(mutex_);
  std::string text = "start " + std::string(what);
  if (txid_) text += " in transaction " + txid_->to_string();
  return text;
}

void Operation::left_to_background() {
  LOGGING_INFO(kTarget,
               "Gave up a start request at the cancel; what it opens is ended in the "
               "background");
  std::lock_guard lock(mutex_);
  move_to(End::InBackground);
}

std::optional<error::AdbcError> Operation::told_instead(
    const error::AdbcError* work_error) const {
  std::lock_guard lock(mutex_);
  switch (first_) {
    case First::Cancel:
      // In auto-commit mode a cancel that came first made the end a rollback:
      // nothing of the work was kept. Otherwise what the work did stays in the
      // transaction, and only a failure is the cancel's.
      if (transaction_.is_auto() || work_error != nullptr) return canceled_error();
      return std::nullopt;
    case First::WorkDone: {
      std::optional<error::AdbcError> commit_error;
      if (end_ == End::Committing) commit_error = commit_given_up_error();
      if (end_ == End::CommitFailed || end_ == End::OutcomeUnknown) {
        commit_error = to_adbc_error(*end_error_);
      }
      // A stream that reported the commit's failure has said it in its words.
      if (commit_error && work_error != nullptr) commit_error->message = work_error->message;
      return commit_error;
    }
    case First::Nothing:
    case First::WorkFailed:
      return std::nullopt;
  }
  return std::nullopt;
}

bool Operation::await_end(
    Waiter waiter, const std::function<bool(std::chrono::nanoseconds)>& ended_within) {
  const auto release_limit = Clock::now() + bounds::kReleaseWait;
  while (!ended_within(kWaitSlice)) {
    if (answer_->passed()) return false;
    if (waiter == Waiter::Release && Clock::now() >= release_limit) {
      ending_->abort_now();
      return ended_within(bounds::kGiveUpWait);
    }
  }
  return true;
}

error::AdbcError Operation::canceled_error() {
  return error::AdbcError::make(
      error::Status::Cancelled,
      query_state::EarlyCancellationReason{
          query_state::EarlyCancellationReason::CanceledByUser{}}
          .to_string());
}

}  // namespace adbc::operation

namespace adbc::shared_transaction_context {

adbc::error::Result<void> SharedTransactionManager::run_single_use(
    std::function<adbc::error::Result<void>(protocol::TxId)> operation) const {
  return operation::Operation::create(new_operation())->run(std::move(operation));
}

}  // namespace adbc::shared_transaction_context
