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
// end_operation(failed). How an operation ends (commit or rollback, after a
// cancel too) and what the host is told is decided by adbc::operation::Operation,
// which drives these steps; the manager keeps the slot and sends the requests.
//
// A manual transaction's ends that went wrong are remembered in its slot, so that
// nothing is committed by accident: a transaction whose rollback failed is rolled
// back again at its next use, never committed; after a commit whose reply was
// lost the next commit sends that commit again (the server either commits it or
// answers that it no longer exists, perhaps because the first one worked), while
// the next query or rollback rolls it back. A manual transaction that the server
// no longer knows took its work with it: the next commit fails (and rolls back
// what later operations did in a new transaction), a rollback succeeds.
#pragma once

#include <chrono>
#include <functional>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "protocol/src/lib.h"
#include "src/adbc/background_ends.h"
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
  // The commit sent again after one whose outcome was unknown found the
  // transaction gone: the first commit may have committed it.
  struct EarlierCommitMayHaveCommitted {
    client::error::Error error;
  };
  // A commit after the server lost the transaction: nothing was committed; in
  // Manual mode the work done since in a new transaction was rolled back
  // (`rollback_error` is set when that rollback failed).
  struct TransactionLost {
    std::optional<client::error::Error> rollback_error;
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
  static Error earlier_commit_may_have_committed(client::error::Error e) {
    return Error(EarlierCommitMayHaveCommitted{std::move(e)});
  }
  static Error transaction_lost(std::optional<client::error::Error> rollback_error) {
    return Error(TransactionLost{std::move(rollback_error)});
  }

  // The client's error of Client, CommitOutcomeUnknown and
  // EarlierCommitMayHaveCommitted.
  const client::error::Error* client_error() const;
  bool is_auto_operation_in_progress() const {
    return std::holds_alternative<AutoOperationInProgress>(v_);
  }
  // Whether the commit may have happened although the call failed.
  bool is_commit_outcome_unknown() const {
    return std::holds_alternative<CommitOutcomeUnknown>(v_) ||
           std::holds_alternative<EarlierCommitMayHaveCommitted>(v_);
  }

  std::string to_string() const;
  friend void debug_fmt(util::DebugWriter& w, const Error& e);

 private:
  using Variant =
      std::variant<PoisonedLock, Client, AutoOperationInProgress, Aborted,
                   CommitOutcomeUnknown, RolledBackInsteadOfCommit,
                   EarlierCommitMayHaveCommitted, TransactionLost>;
  explicit Error(Variant v) : v_(std::move(v)) {}
  Variant v_;
};

// The error's text, not indented: IO when a commit's outcome is unknown (the host
// must not take it for a refusal and store the data again), INTERNAL otherwise.
adbc::error::AdbcError to_adbc_error(const Error& e);

template <class T>
using Result = util::Result<T, Error>;

// What a failed end left in a manual slot, decided at its next use.
enum class Leftover {
  None,
  RollbackFailed,        // the host rolled back; the server did not hear it
  CommitOutcomeUnknown,  // the commit's reply was lost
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
  mutable SlotMutex mutex;
  std::optional<protocol::TxId> txid;  // guarded by mutex
  Leftover leftover = Leftover::None;  // guarded by mutex
  // The server lost the transaction, and the work done in it with it: the
  // commit that ends it (the operation's in Auto mode, the host's next in Manual
  // mode) fails.
  bool lost = false;  // guarded by mutex

  // Transactions that requests found gone, taken into account at the slot's
  // next use: the slot's lock is held across requests, and a thread learning
  // this (a result fetcher, say) must not wait for it.
  std::mutex found_gone_mutex;
  std::vector<protocol::TxId> found_gone;  // guarded by found_gone_mutex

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
  using Ends = background_ends::SharedBackgroundEnds;

  // A manager with a new, empty slot (Manual and Auto). `ends` takes what an
  // operation could not end itself.
  static SharedTransactionManager manual(client::provider::ClientProvider provider,
                                         Ends ends);
  static SharedTransactionManager automatic(client::provider::ClientProvider provider,
                                            Ends ends);
  static SharedTransactionManager external(protocol::TxId txid, Ends ends);

  // A handle for one operation: Manual shares the connection's slot, Auto gets a
  // fresh one, External copies the id.
  SharedTransactionManager new_operation() const;

  // The transaction the operation runs in, started now when none is open. A
  // caller whose abort deadline passes stops waiting for the start at once; a
  // transaction started anyway is rolled back in the background.
  Result<protocol::TxId> begin_operation() const;
  // Auto: commits the operation's transaction, or rolls it back when `failed`.
  // A failure leaves the id in the slot (see leftover_rollback). A transaction
  // the server lost fails the commit (TransactionLost).
  Result<void> end_operation(bool failed) const;
  // The host's commit (rollback false) and rollback (true) of a manual
  // connection; a warning only under the other policies. After the server lost
  // the transaction, the commit fails (TransactionLost) and the rollback
  // succeeds; either way the connection starts afresh.
  Result<void> on_close_transaction(bool rollback) const;
  // The server no longer knows `txid`: the slot forgets it at its next use, so
  // that the next operation starts a new transaction; a manual transaction's
  // work is lost with it (see on_close_transaction). Never waits.
  void forget_transaction(protocol::TxId txid) const;
  // The rollback of the transaction that a failed end left in the slot, for the
  // background ends (see ends()); the slot forgets it. Nothing when the slot is
  // empty, and under External.
  std::optional<background_ends::EndStep> leftover_rollback() const;
  // The rollback of `txid` through this connection's clients (Manual, Auto).
  std::optional<background_ends::EndStep> rollback_step(protocol::TxId txid) const;

  // Runs `operation` (TxId -> adbc::error::Result<T>) as an operation of its own
  // (adbc::operation::Operation::run on a new handle): its own transaction in
  // Auto mode, committed on success and rolled back on failure; the
  // connection's in Manual mode, the external id otherwise.
  template <class Operation>
  auto execute_with_single_use_transaction_if_needed(Operation operation) const
      -> decltype(operation(protocol::TxId{}));

  const SharedTransactionContext& management_policy() const { return policy_; }
  const Ends& ends() const { return ends_; }
  bool is_auto() const { return std::holds_alternative<Auto>(policy_); }
  bool is_manual() const { return std::holds_alternative<Manual>(policy_); }
  bool is_external() const { return std::holds_alternative<External>(policy_); }

  friend void debug_fmt(util::DebugWriter& w, const SharedTransactionManager& m) {
    w.record("SharedTransactionManager").field("management_policy", m.policy_).finish();
  }

 private:
  SharedTransactionManager(SharedTransactionContext policy, Ends ends)
      : policy_(std::move(policy)), ends_(std::move(ends)) {}

  // The wrapper's work without its value, run by adbc::operation.
  adbc::error::Result<void> run_single_use(
      std::function<adbc::error::Result<void>(protocol::TxId)> operation) const;

  SharedTransactionContext policy_;
  Ends ends_;
};

template <class Operation>
auto SharedTransactionManager::execute_with_single_use_transaction_if_needed(
    Operation operation) const -> decltype(operation(protocol::TxId{})) {
  using Value = typename decltype(operation(protocol::TxId{}))::value_type;
  // The value stays here while the operation ends; it goes with this frame when
  // the end fails.
  std::optional<Value> value;
  auto ran = run_single_use([&](protocol::TxId txid) -> adbc::error::Result<void> {
    auto result = operation(txid);
    if (!result.ok()) return util::Err{std::move(result).error()};
    value.emplace(std::move(result).value());
    return {};
  });
  if (!ran.ok()) return util::Err{std::move(ran).error()};
  return std::move(*value);
}

}  // namespace adbc::shared_transaction_context
