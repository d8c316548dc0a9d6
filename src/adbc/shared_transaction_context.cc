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

// How long the rollback of a transaction left open by a failed end may take when
// its slot goes: the bound of a release.
constexpr auto kLeftoverRollbackBound = std::chrono::seconds(5);
// How often a wait for the slot looks at the caller's abort deadline.
constexpr auto kSlotWaitSlice = std::chrono::milliseconds(20);

using SlotLock = std::unique_lock<SlotMutex>;

// Takes the slot's lock, or gives up once the calling thread's abort deadline has
// passed: a cancelled call does not wait out another thread's commit.
Result<SlotLock> lock_slot(const TransactionSlot& slot) {
  SlotLock lock(slot.mutex, std::defer_lock);
  while (!lock.try_lock_for(kSlotWaitSlice)) {
    if (client::http::AbortScope::passed()) return util::Err{Error::aborted()};
  }
  return lock;
}

bool ended_on_server(const client::error::Result<void>& result) {
  return result.ok() || result.error().names_missing_transaction();
}

// Rolls back what a failed end left in the slot; the slot is empty again when
// the server has no such transaction any more. The lock is held.
client::error::Result<void> discard_leftover(TransactionSlot& slot,
                                             const client::zerv::Client& client) {
  LOGGING_INFO(kTarget, "Rolling back the transaction left by a failed end",
               logging::text_field("txid", slot.txid->to_string()));
  auto rolled_back = client.rollback_transaction(*slot.txid);
  if (!ended_on_server(rolled_back)) return rolled_back;
  slot.txid.reset();
  slot.leftover = Leftover::None;
  return {};
}

// Starts a transaction when the slot is empty; the lock is held across the
// request. `refuse_open` makes an open transaction an error (Auto) instead of
// the answer (Manual); a manual transaction left by a failed end is rolled back
// first, never continued.
Result<TxId> begin_in_slot(TransactionSlot& slot, const ClientProvider& provider,
                           bool refuse_open) {
  UTIL_ASSIGN_OR_RETURN(SlotLock lock, lock_slot(slot));
  if (slot.txid && slot.leftover == Leftover::None) {
    if (refuse_open) return util::Err{Error::auto_operation_in_progress()};
    return *slot.txid;
  }
  auto client = provider.rotating_client();
  if (!client.ok()) return util::Err{Error::client(std::move(client).error())};
  if (slot.txid) {
    auto discarded = discard_leftover(slot, *client);
    if (!discarded.ok()) return util::Err{Error::client(std::move(discarded).error())};
  }
  auto started = client->start_transaction();
  if (!started.ok()) return util::Err{Error::client(std::move(started).error())};
  slot.txid = *started;
  return *started;
}

// The commit or rollback of the slot's open transaction, by what an earlier
// failed end left: a transaction the host rolled back is rolled back again
// instead of committed; one whose commit lost its reply is rolled back quietly.
Result<void> close_leftover(TransactionSlot& slot, const client::zerv::Client& client,
                            bool rollback) {
  const Leftover leftover = slot.leftover;
  auto discarded = discard_leftover(slot, client);
  if (leftover == Leftover::RollbackFailed && !rollback) {
    return util::Err{Error::rolled_back_instead_of_commit(
        discarded.ok() ? std::nullopt : std::optional(std::move(discarded).error()))};
  }
  if (!discarded.ok()) return util::Err{Error::client(std::move(discarded).error())};
  return {};
}

// Sends the commit or rollback of the slot's open transaction and keeps what a
// failure leaves: the id stays (a later call may try again) unless the server no
// longer knows it; `track_leftover` (Manual) records a failed rollback and a
// commit whose reply was lost for the next use of the slot.
Result<void> close_open(TransactionSlot& slot, const client::zerv::Client& client,
                        bool rollback, bool track_leftover) {
  auto closed = rollback ? client.rollback_transaction(*slot.txid)
                         : client.commit_transaction(*slot.txid);
  if (closed.ok()) {
    slot.txid.reset();
    return {};
  }
  client::error::Error error = std::move(closed).error();
  if (error.names_missing_transaction()) {
    slot.txid.reset();
    return util::Err{Error::client(std::move(error))};
  }
  const bool outcome_unknown = !rollback && error.reply_lost();
  if (track_leftover) {
    if (rollback) slot.leftover = Leftover::RollbackFailed;
    if (outcome_unknown) slot.leftover = Leftover::CommitOutcomeUnknown;
  }
  if (outcome_unknown) return util::Err{Error::commit_outcome_unknown(std::move(error))};
  return util::Err{Error::client(std::move(error))};
}

// Commits (or rolls back) the slot's transaction under its lock. The client is
// taken before locking, so its failure is reported even when no transaction is
// open.
Result<void> close_in_slot(TransactionSlot& slot, const ClientProvider& provider,
                           bool rollback, bool track_leftover,
                           std::string_view when_empty, logging::Level when_empty_level) {
  auto client = provider.rotating_client();
  if (!client.ok()) return util::Err{Error::client(std::move(client).error())};
  {
    UTIL_ASSIGN_OR_RETURN(SlotLock lock, lock_slot(slot));
    if (slot.txid && track_leftover && slot.leftover != Leftover::None) {
      return close_leftover(slot, *client, rollback);
    }
    if (slot.txid) return close_open(slot, *client, rollback, track_leftover);
  }
  // Logged after the slot is free again.
  LOGGING_EVENT(when_empty_level, kTarget, when_empty);
  return {};
}

// Auto: decides between commit and rollback as the host's cancel allows, then
// ends the operation's transaction. The commit stops at the cancel's bound.
Result<void> end_auto_operation(TransactionSlot& slot, const ClientProvider& provider,
                                bool failed) {
  OperationEnd& end = slot.end;
  bool commit = false;
  {
    std::lock_guard lock(end.mutex);
    commit = !failed && !end.canceled_before_commit;
    if (commit) end.commit_sent = true;
  }
  const client::http::AbortScope bounded(commit ? end.commit_deadline : nullptr);
  auto ended = close_in_slot(slot, provider, /*rollback=*/!commit,
                             /*track_leftover=*/false,
                             "In auto transaction management, no transaction was "
                             "found so doing nothing",
                             logging::Level::Debug);
  if (!ended.ok() && ended.error().is_commit_outcome_unknown()) {
    std::lock_guard lock(end.mutex);
    end.commit_outcome_unknown = true;
  }
  return ended;
}

}  // namespace

void SlotMutex::lock() {
  std::unique_lock lock(mutex_);
  released_.wait(lock, [this] { return !held_; });
  held_ = true;
}

bool SlotMutex::try_lock() {
  std::lock_guard lock(mutex_);
  if (held_) return false;
  held_ = true;
  return true;
}

bool SlotMutex::try_lock_for(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!released_.wait_for(lock, timeout, [this] { return !held_; })) return false;
  held_ = true;
  return true;
}

void SlotMutex::unlock() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  released_.notify_one();
}

TransactionSlot::~TransactionSlot() {
  if (!txid || !roll_back_on_drop) return;
  // A failed or given-up commit left this operation's transaction open, and no
  // later end comes for it: it must not stay open on the server.
  const client::http::AbortScope bounded(
      util::AbortDeadline::after(kLeftoverRollbackBound));
  auto client = roll_back_on_drop->rotating_client();
  auto rolled_back = client.ok() ? client->rollback_transaction(*txid)
                                 : client::error::Result<void>(util::Err{client.error()});
  if (ended_on_server(rolled_back)) {
    LOGGING_INFO(kTarget, "Rolled back the transaction of an operation whose end failed",
                 logging::text_field("txid", txid->to_string()));
  } else {
    LOGGING_WARN(kTarget,
                 "Failed to roll back the transaction of an operation whose end failed",
                 logging::text_field("txid", txid->to_string()),
                 logging::text_field("err", rolled_back.error().to_string()));
  }
}

const client::error::Error* Error::client_error() const {
  if (const auto* c = std::get_if<Client>(&v_)) return &c->error;
  if (const auto* u = std::get_if<CommitOutcomeUnknown>(&v_)) return &u->error;
  return nullptr;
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
          [](const Aborted&) -> std::string {
            return "Gave up waiting for the connection's transaction";
          },
          [](const CommitOutcomeUnknown& u) {
            return "The outcome of the commit is unknown: the connection to the server "
                   "was lost before its reply. " +
                   u.error.to_string();
          },
          [](const RolledBackInsteadOfCommit& r) {
            std::string text =
                "The transaction was not committed: its earlier rollback had failed";
            if (!r.error) return text + ", and it has now been rolled back";
            return text + ", and rolling it back again failed too. " +
                   r.error->to_string();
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
          [&](const Error::Aborted&) { w.raw("Aborted"); },
          [&](const Error::CommitOutcomeUnknown& u) {
            w.tuple("CommitOutcomeUnknown").value(u.error).finish();
          },
          [&](const Error::RolledBackInsteadOfCommit& r) {
            w.tuple("RolledBackInsteadOfCommit").value(r.error).finish();
          },
      },
      e.v_);
}

adbc::error::AdbcError to_adbc_error(const Error& e) {
  return adbc::error::AdbcError::make(e.is_commit_outcome_unknown()
                                          ? adbc::error::Status::Io
                                          : adbc::error::Status::Internal,
                                      e.to_string());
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
  auto slot = std::make_shared<TransactionSlot>(provider);
  return SharedTransactionManager(Auto{std::move(slot), std::move(provider)});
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
            return end_auto_operation(*a.slot, a.provider, failed);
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
            return close_in_slot(*m.slot, m.provider, rollback, /*track_leftover=*/true,
                                 "No active transaction to close", logging::Level::Warn);
          },
      },
      policy_);
}

namespace {
TransactionSlot* slot_of(const SharedTransactionContext& policy) {
  if (const auto* m = std::get_if<Manual>(&policy)) return m->slot.get();
  if (const auto* a = std::get_if<Auto>(&policy)) return a->slot.get();
  return nullptr;
}
}  // namespace

void SharedTransactionManager::forget_transaction(TxId forgotten) const {
  TransactionSlot* slot = slot_of(policy_);
  if (slot == nullptr) return;
  // The caller has failed already: giving up at its deadline only leaves the id
  // for the next operation to find gone.
  auto lock = lock_slot(*slot);
  if (!lock.ok()) return;
  if (slot->txid == forgotten) {
    slot->txid.reset();
    slot->leftover = Leftover::None;
  }
}

void SharedTransactionManager::cancel_operation(
    std::chrono::steady_clock::time_point commit_bound) const {
  const auto* a = std::get_if<Auto>(&policy_);
  if (a == nullptr) return;
  OperationEnd& end = a->slot->end;
  std::lock_guard lock(end.mutex);
  if (end.commit_sent) {
    end.commit_deadline->bring_forward(commit_bound);
  } else {
    end.canceled_before_commit = true;
  }
}

bool SharedTransactionManager::end_decided_by_cancel() const {
  const auto* a = std::get_if<Auto>(&policy_);
  if (a == nullptr) return true;
  std::lock_guard lock(a->slot->end.mutex);
  return a->slot->end.canceled_before_commit;
}

bool SharedTransactionManager::commit_outcome_unknown() const {
  const auto* a = std::get_if<Auto>(&policy_);
  if (a == nullptr) return false;
  std::lock_guard lock(a->slot->end.mutex);
  return a->slot->end.commit_outcome_unknown;
}

}  // namespace adbc::shared_transaction_context
