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
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "protocol/src/lib.h"
#include "src/adbc/error.h"
#include "src/client/error.h"
#include "src/client/provider.h"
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

  static Error poisoned_lock() { return Error(PoisonedLock{}); }
  static Error client(client::error::Error e) { return Error(Client{std::move(e)}); }
  static Error auto_operation_in_progress() { return Error(AutoOperationInProgress{}); }

  const client::error::Error* client_error() const;
  bool is_auto_operation_in_progress() const {
    return std::holds_alternative<AutoOperationInProgress>(v_);
  }

  std::string to_string() const;
  friend void debug_fmt(util::DebugWriter& w, const Error& e);

 private:
  explicit Error(std::variant<PoisonedLock, Client, AutoOperationInProgress> v)
      : v_(std::move(v)) {}
  std::variant<PoisonedLock, Client, AutoOperationInProgress> v_;
};

// INTERNAL with the error's text, not indented.
adbc::error::AdbcError to_adbc_error(const Error& e);

template <class T>
using Result = util::Result<T, Error>;

// The id of the open server transaction, if any. Copies of the owning pointer
// see one slot; the mutex is held across the start, commit and rollback requests
// so that concurrent first operations of a manual connection share one
// transaction.
struct TransactionSlot {
  mutable std::mutex mutex;
  std::optional<protocol::TxId> txid;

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

  // Runs `operation` (TxId -> adbc::error::Result<T>) inside one operation: its
  // own transaction in Auto mode, the connection's in Manual mode, the external id
  // otherwise. When the transaction cannot begin the operation is not run (and
  // whatever it captured is released with it).
  template <class Operation>
  auto execute_with_single_use_transaction_if_needed(Operation operation) const
      -> decltype(operation(protocol::TxId{}));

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
auto SharedTransactionManager::execute_with_single_use_transaction_if_needed(
    Operation operation) const -> decltype(operation(protocol::TxId{})) {
  const SharedTransactionManager handle = new_operation();
  Result<protocol::TxId> txid = handle.begin_operation();
  if (!txid.ok()) return util::Err{to_adbc_error(txid.error())};
  auto result = operation(*txid);
  Result<void> ended = handle.end_operation(/*failed=*/!result.ok());
  return adbc::error::combine(std::move(result), std::move(ended));
}

}  // namespace adbc::shared_transaction_context
