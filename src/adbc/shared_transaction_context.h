// The connection's transaction policy and its transaction slot: which server
// transaction each operation (a query, an ingestion, a catalog call) runs in, and
// when that transaction is started, committed and rolled back.
//
//   Manual  one transaction per connection, started by the first operation that
//           needs it and kept until the host commits or rolls back;
//   Auto    one transaction per operation, committed (or rolled back when the
//           operation failed) when the operation ends;
//   External the application's transaction id; nothing is ever started or ended.
//
// One operation: new_operation, begin_operation, the work with the returned id,
// end_operation(failed).
//
// Ends that went wrong leave the transaction to be ended later rather than
// committed by accident: an auto-commit operation's transaction still open when
// its handle goes is rolled back then; a manual transaction whose rollback failed
// is rolled back again at its next use, never committed; one whose commit lost
// its reply is rolled back quietly at its next use (a commit is never retried).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "protocol/src/lib.h"
#include "src/adbc/error.h"
#include "src/client/error.h"
#include "src/client/http/agent.h"
#include "src/client/provider.h"
#include "util/abort_deadline.h"
#include "util/debug.h"
#include "util/result.h"

namespace adbc::shared_transaction_context {

class Error {
 public:
  struct PoisonedLock {};
  struct Client {
    client::error::Error error;
  };
  struct AutoOperationInProgress {};
  // The caller gave up (a cancel) while waiting for the transaction.
  struct Aborted {};
  // The commit was sent but its reply was lost: it may or may not have happened.
  struct CommitOutcomeUnknown {
    client::error::Error error;
  };
  // A commit of a transaction whose rollback had failed: it was rolled back
  // again instead (`error` is set when that failed too).
  struct RolledBackInsteadOfCommit {
    std::optional<client::error::Error> error;
  };

  static Error poisoned_lock() { return Error(PoisonedLock{}); }
  static Error client(client::error::Error e) { return Error(Client{std::move(e)}); }
  static Error auto_operation_in_progress() { return Error(AutoOperationInProgress{}); }
  static Error aborted() { return Error(Aborted{}); }
  static Error commit_outcome_unknown(client::error::Error e) {
    return Error(CommitOutcomeUnknown{std::move(e)});
  }
  static Error rolled_back_instead_of_commit(std::optional<client::error::Error> e) {
    return Error(RolledBackInsteadOfCommit{std::move(e)});
  }

  // The client's error of Client and CommitOutcomeUnknown.
  const client::error::Error* client_error() const;
  bool is_auto_operation_in_progress() const {
    return std::holds_alternative<AutoOperationInProgress>(v_);
  }
  bool is_commit_outcome_unknown() const {
    return std::holds_alternative<CommitOutcomeUnknown>(v_);
  }

  std::string to_string() const;
  friend void debug_fmt(util::DebugWriter& w, const Error& e);

 private:
  using Variant = std::variant<PoisonedLock, Client, AutoOperationInProgress, Aborted,
                               CommitOutcomeUnknown, RolledBackInsteadOfCommit>;
  explicit Error(Variant v) : v_(std::move(v)) {}
  Variant v_;
};

// The error's text, not indented: IO when a commit's outcome is unknown (the host
// must not take it for a refusal and store the data again), INTERNAL otherwise.
adbc::error::AdbcError to_adbc_error(const Error& e);

template <class T>
using Result = util::Result<T, Error>;

// What a failed end left in a slot to be ended at its next use.
enum class Leftover {
  None,
  RollbackFailed,        // the host rolled back; the server did not hear it
  CommitOutcomeUnknown,  // the commit's reply was lost
};

// How the host's cancel and the end of an auto-commit operation meet: whichever
// comes first decides. A cancel before the commit is sent makes the end a
// rollback; once the commit is sent it can only be given up (its outcome is then
// unknown). The mutex is never held across a request.
struct OperationEnd {
  std::mutex mutex;
  bool canceled_before_commit = false;  // guarded by mutex
  bool commit_sent = false;             // guarded by mutex
  bool commit_outcome_unknown = false;  // guarded by mutex
  // When an auto-commit's commit request is given up: moved by a cancel.
  const std::shared_ptr<util::AbortDeadline> commit_deadline =
      std::make_shared<util::AbortDeadline>();
};

// A lock whose waiters can give up after a while (std::timed_mutex's timed wait
// is invisible to ThreadSanitizer, so the same is built from a mutex and a
// condition variable). Meets the TimedLockable requirements.
class SlotMutex {
 public:
  void lock();
  bool try_lock();
  bool try_lock_for(std::chrono::nanoseconds timeout);
  void unlock();

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;  // guarded by mutex_
};

// The id of the open server transaction, if any. Copies of the owning pointer
// see one slot; the mutex is held across the start, commit and rollback requests
// so that concurrent first operations of a manual connection share one
// transaction. Waiting for it ends when the caller's abort deadline passes.
struct TransactionSlot {
  TransactionSlot() = default;
  // An auto-commit slot: a transaction still open when the slot goes (its commit
  // failed or was given up) is rolled back then, through `provider`.
  explicit TransactionSlot(client::provider::ClientProvider provider)
      : roll_back_on_drop(std::move(provider)) {}
  ~TransactionSlot();
  TransactionSlot(const TransactionSlot&) = delete;
  TransactionSlot& operator=(const TransactionSlot&) = delete;

  mutable SlotMutex mutex;
  std::optional<protocol::TxId> txid;  // guarded by mutex
  Leftover leftover = Leftover::None;  // guarded by mutex
  OperationEnd end;
  const std::optional<client::provider::ClientProvider> roll_back_on_drop;

  friend void debug_fmt(util::DebugWriter& w, const TransactionSlot& slot);
};
using SharedSlot = std::shared_ptr<TransactionSlot>;

struct Manual {
  SharedSlot slot;
  client::provider::ClientProvider provider;
};
struct Auto {
  SharedSlot slot;
  client::provider::ClientProvider provider;
};
struct External {
  protocol::TxId txid;
};

// Manual(slot, provider) / Auto(slot, provider) / External(txid)
using SharedTransactionContext = std::variant<Manual, Auto, External>;
void debug_fmt(util::DebugWriter& w, const SharedTransactionContext& policy);

class SharedTransactionManager {
 public:
  // A manager with a new, empty slot (Manual and Auto).
  static SharedTransactionManager manual(client::provider::ClientProvider provider);
  static SharedTransactionManager automatic(client::provider::ClientProvider provider);
  static SharedTransactionManager external(protocol::TxId txid);

  // A handle for one operation: Manual shares the connection's slot, Auto gets a
  // fresh one, External copies the id.
  SharedTransactionManager new_operation() const;

  // The transaction the operation runs in, started now when none is open.
  Result<protocol::TxId> begin_operation() const;
  // Auto: commits the operation's transaction, or rolls it back when `failed`.
  Result<void> end_operation(bool failed) const;
  // The host's commit (rollback false) and rollback (true) of a manual
  // connection; a warning only under the other policies.
  Result<void> on_close_transaction(bool rollback) const;
  // The server no longer knows `txid`: the slot forgets it, so that the next
  // operation starts a new transaction.
  void forget_transaction(protocol::TxId txid) const;

  // The host's cancel of this operation; never waits for a request. Auto: before
  // the commit is sent the operation's end becomes a rollback; after, the commit
  // is given up at `commit_bound`. Nothing under the other policies.
  void cancel_operation(std::chrono::steady_clock::time_point commit_bound) const;
  // Whether a cancel decides how the operation ends: Auto, when it came before
  // the commit was sent; always under the other policies, which commit nothing.
  bool end_decided_by_cancel() const;
  // Auto: the operation's commit was sent and its reply lost.
  bool commit_outcome_unknown() const;

  // The deadlines of one operation's requests (null: none): the work's (begin
  // and the operation itself) and the end's.
  struct Bounds {
    std::shared_ptr<const util::AbortDeadline> work;
    std::shared_ptr<const util::AbortDeadline> ending;
  };
  // Runs `operation` (TxId -> adbc::error::Result<T>) as this handle's operation,
  // between begin_operation and end_operation. When the transaction cannot
  // begin the operation is not run (and whatever it captured is released with
  // it).
  template <class Operation>
  auto run_operation(Operation operation, const Bounds& bounds = {}) const
      -> decltype(operation(protocol::TxId{}));
  // run_operation on a new operation handle: its own transaction in Auto mode,
  // the connection's in Manual mode, the external id otherwise.
  template <class Operation>
  auto execute_with_single_use_transaction_if_needed(Operation operation) const
      -> decltype(operation(protocol::TxId{})) {
    return new_operation().run_operation(std::move(operation));
  }

  const SharedTransactionContext& management_policy() const { return policy_; }
  bool is_auto() const { return std::holds_alternative<Auto>(policy_); }
  bool is_manual() const { return std::holds_alternative<Manual>(policy_); }
  bool is_external() const { return std::holds_alternative<External>(policy_); }

  friend void debug_fmt(util::DebugWriter& w, const SharedTransactionManager& m) {
    w.record("SharedTransactionManager").field("management_policy", m.policy_).finish();
  }

 private:
  explicit SharedTransactionManager(SharedTransactionContext policy)
      : policy_(std::move(policy)) {}

  SharedTransactionContext policy_;
};

template <class Operation>
auto SharedTransactionManager::run_operation(Operation operation,
                                             const Bounds& bounds) const
    -> decltype(operation(protocol::TxId{})) {
  auto result = [&]() -> decltype(operation(protocol::TxId{})) {
    const client::http::AbortScope work(bounds.work);
    Result<protocol::TxId> txid = begin_operation();
    if (!txid.ok()) return util::Err{to_adbc_error(txid.error())};
    return operation(*txid);
  }();
  // The end runs outside the work's scope: a cancel gives up the work, while the
  // rollback it causes still goes out, within the end's own bound.
  const client::http::AbortScope ending(bounds.ending);
  Result<void> ended = end_operation(/*failed=*/!result.ok());
  return adbc::error::combine(std::move(result), std::move(ended));
}

}  // namespace adbc::shared_transaction_context
