#include "src/adbc/shared_transaction_context.h"

#include "logging/log.h"

namespace adbc::shared_transaction_context {

namespace {

constexpr std::string_view kTarget = LOGGING_TARGET("adbc::shared_transaction_context");

using client::provider::ClientProvider;
using protocol::TxId;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

SharedSlot new_slot() { return std::make_shared<TransactionSlot>(); }

// Starts a transaction when the slot is empty; the lock is held across the
// request. `refuse_open` makes an open transaction an error (Auto) instead of
// the answer (Manual).
Result<TxId> begin_in_slot(TransactionSlot& slot, const ClientProvider& provider,
                           bool refuse_open) {
  std::lock_guard lock(slot.mutex);
  if (slot.txid) {
    if (refuse_open) return util::Err{Error::auto_operation_in_progress()};
    return *slot.txid;
  }
  auto client = provider.rotating_client();
  if (!client.ok()) return util::Err{Error::client(std::move(client).error())};
  auto started = client->start_transaction();
  if (!started.ok()) return util::Err{Error::client(std::move(started).error())};
  slot.txid = *started;
  return *started;
}

// Commits (or rolls back) the slot's transaction under its lock; the id is
// cleared only when the server accepted. The client is taken before locking,
// so its failure is reported even when no transaction is open.
Result<void> close_in_slot(TransactionSlot& slot, const ClientProvider& provider,
                           bool rollback, std::string_view when_empty,
                           logging::Level when_empty_level) {
  auto client = provider.rotating_client();
  if (!client.ok()) return util::Err{Error::client(std::move(client).error())};
  {
    std::lock_guard lock(slot.mutex);
    if (slot.txid) {
      auto closed = rollback ? client->rollback_transaction(*slot.txid)
                             : client->commit_transaction(*slot.txid);
      if (!closed.ok()) return util::Err{Error::client(std::move(closed).error())};
      slot.txid.reset();
      return {};
    }
  }
  // Logged after the slot is free again.
  LOGGING_EVENT(when_empty_level, kTarget, when_empty);
  return {};
}

}  // namespace

const client::error::Error* Error::client_error() const {
  const Client* c = std::get_if<Client>(&v_);
  return c ? &c->error : nullptr;
}

std::string Error::to_string() const {
  return std::visit(
      Overloaded{
          [](const PoisonedLock&) -> std::string {
            return "Failed to acquire SharedTransactionContext lock - poisoned lock bug";
          },
          [](const Client& c) { return c.error.to_string(); },
          [](const AutoOperationInProgress&) -> std::string {
            return "In auto transaction management, new operation can't start before "
                   "current one ends";
          },
      },
      v_);
}

void debug_fmt(util::DebugWriter& w, const Error& e) {
  std::visit(
      Overloaded{
          [&](const Error::PoisonedLock&) { w.raw("PoisonedLock"); },
          [&](const Error::Client& c) { w.tuple("Client").value(c.error).finish(); },
          [&](const Error::AutoOperationInProgress&) {
            w.raw("AutoOperationInProgress");
          },
      },
      e.v_);
}

adbc::error::AdbcError to_adbc_error(const Error& e) {
  return adbc::error::AdbcError::make(adbc::error::Status::Internal, e.to_string());
}

void debug_fmt(util::DebugWriter& w, const TransactionSlot& slot) {
  // The slot is printed while other threads may hold it: try the lock and show
  // the id only when it is free.
  std::unique_lock lock(slot.mutex, std::try_to_lock);
  auto out = w.record("Mutex");
  if (lock.owns_lock()) {
    out.field("data", slot.txid);
    out.finish();
  } else {
    out.field("data", util::DebugRaw{"<locked>"});
    out.finish();
  }
}

void debug_fmt(util::DebugWriter& w, const SharedTransactionContext& policy) {
  std::visit(Overloaded{
                 [&](const Manual& m) {
                   w.tuple("Manual").value(m.slot).value(m.provider).finish();
                 },
                 [&](const Auto& a) {
                   w.tuple("Auto").value(a.slot).value(a.provider).finish();
                 },
                 [&](const External& e) { w.tuple("External").value(e.txid).finish(); },
             },
             policy);
}

SharedTransactionManager SharedTransactionManager::manual(ClientProvider provider) {
  return SharedTransactionManager(Manual{new_slot(), std::move(provider)});
}

SharedTransactionManager SharedTransactionManager::automatic(ClientProvider provider) {
  return SharedTransactionManager(Auto{new_slot(), std::move(provider)});
}

SharedTransactionManager SharedTransactionManager::external(TxId txid) {
  return SharedTransactionManager(External{txid});
}

SharedTransactionManager SharedTransactionManager::new_operation() const {
  return std::visit(Overloaded{
                        [](const Manual& m) { return SharedTransactionManager(m); },
                        [](const Auto& a) { return automatic(a.provider); },
                        [](const External& e) { return SharedTransactionManager(e); },
                    },
                    policy_);
}

Result<TxId> SharedTransactionManager::begin_operation() const {
  return std::visit(
      Overloaded{
          [](const Manual& m) { return begin_in_slot(*m.slot, m.provider, false); },
          [](const Auto& a) { return begin_in_slot(*a.slot, a.provider, true); },
          [](const External& e) -> Result<TxId> { return e.txid; },
      },
      policy_);
}

Result<void> SharedTransactionManager::end_operation(bool failed) const {
  return std::visit(
      Overloaded{
          [](const Manual&) -> Result<void> {
            LOGGING_DEBUG(kTarget,
                          "In manual transaction management, end operation is a no-op");
            return {};
          },
          [](const External&) -> Result<void> {
            LOGGING_DEBUG(kTarget,
                          "In external transaction management, end operation is a no-op");
            return {};
          },
          [failed](const Auto& a) {
            return close_in_slot(*a.slot, a.provider, failed,
                                 "In auto transaction management, no transaction was "
                                 "found so doing nothing",
                                 logging::Level::Debug);
          },
      },
      policy_);
}

Result<void> SharedTransactionManager::on_close_transaction(bool rollback) const {
  return std::visit(
      Overloaded{
          [](const Auto&) -> Result<void> {
            LOGGING_WARN(kTarget,
                         "Explicit transaction closing is a no-op in autocommit");
            return {};
          },
          [](const External&) -> Result<void> {
            LOGGING_WARN(kTarget,
                         "Explicit transaction close is a no-op in external transaction");
            return {};
          },
          [rollback](const Manual& m) {
            return close_in_slot(*m.slot, m.provider, rollback,
                                 "No active transaction to close", logging::Level::Warn);
          },
      },
      policy_);
}

}  // namespace adbc::shared_transaction_context
