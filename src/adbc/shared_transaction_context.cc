#include "src/adbc/shared_transaction_context.h"

#include <algorithm>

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

// How often a wait for the slot looks at the caller's abort deadline.
constexpr auto kSlotWaitSlice = std::chrono::milliseconds(20);
// How long handing a leftover to the background waits for the slot.
constexpr auto kLeftoverLockWait = std::chrono::seconds(1);

using SlotLock = std::unique_lock<SlotMutex>;

void forget(TransactionSlot& slot) {
  slot.txid.reset();
  slot.leftover = Leftover::None;
}

// Takes into account what requests found gone since the slot's last use; the
// lock is held. A transaction left by a failed end loses nothing the host meant
// to keep: one whose rollback failed is rolled back now, and one whose commit's
// outcome is unknown stays for the commit sent again to learn of.
void take_found_gone(TransactionSlot& slot) {
  std::vector<TxId> gone;
  {
    std::lock_guard lock(slot.found_gone_mutex);
    gone.swap(slot.found_gone);
  }
  if (!slot.txid || std::find(gone.begin(), gone.end(), *slot.txid) == gone.end()) return;
  if (slot.leftover == Leftover::CommitOutcomeUnknown) return;
  LOGGING_INFO(kTarget, "The server no longer knows the transaction; it is forgotten",
               logging::text_field("txid", slot.txid->to_string()));
  slot.lost = slot.leftover == Leftover::None;
  forget(slot);
}

// Takes the slot's lock, or gives up once the calling thread's abort deadline has
// passed: a cancelled call does not wait out another thread's commit.
Result<SlotLock> lock_slot(TransactionSlot& slot) {
  SlotLock lock(slot.mutex, std::defer_lock);
  while (!lock.try_lock_for(kSlotWaitSlice)) {
    if (client::http::AbortScope::passed()) return util::Err{Error::aborted()};
  }
  take_found_gone(slot);
  return lock;
}

bool ended_on_server(const client::error::Result<void>& result) {
  return result.ok() || result.error().names_missing_transaction();
}

// Rolls back the slot's transaction; the slot is empty again when the server
// has no such transaction any more. The lock is held.
client::error::Result<void> roll_back_slot(TransactionSlot& slot,
                                           const client::zerv::Client& client) {
  auto rolled_back = client.rollback_transaction(*slot.txid);
  if (!ended_on_server(rolled_back)) return rolled_back;
  forget(slot);
  return {};
}

// Starts a transaction. A caller who gives up waiting has its thread back at
// once; the transaction is then rolled back in the background as soon as its id
// arrives.
Result<TxId> start_transaction(const client::zerv::Client& client,
                               const ClientProvider& provider,
                               background_ends::BackgroundEnds& ends) {
  auto started = ends.run_opening<client::error::Result<TxId>>(
      "start transaction", [client] { return client.start_transaction(); },
      [provider](client::error::Result<TxId> late) {
        std::vector<background_ends::EndStep> steps;
        if (late.ok()) steps.push_back(background_ends::roll_back(provider, *late));
        return steps;
      });
  if (!started) return util::Err{Error::aborted()};
  if (!started->ok()) return util::Err{Error::client(std::move(*started).error())};
  return started->value();
}

// Starts a transaction when the slot is empty; the lock is held across the
// request. `refuse_open` makes an open transaction an error (Auto) instead of
// the answer (Manual); a manual transaction left by a failed end is rolled back
// first, never continued.
Result<TxId> begin_in_slot(TransactionSlot& slot, const ClientProvider& provider,
                           const SharedTransactionManager::Ends& ends, bool refuse_open) {
  UTIL_ASSIGN_OR_RETURN(SlotLock lock, lock_slot(slot));
  if (slot.txid && slot.leftover == Leftover::None) {
    if (refuse_open) return util::Err{Error::auto_operation_in_progress()};
    return *slot.txid;
  }
  auto client = provider.rotating_client();
  if (!client.ok()) return util::Err{Error::client(std::move(client).error())};
  if (slot.txid) {
    LOGGING_INFO(kTarget, "Rolling back the transaction left by a failed end",
                 logging::text_field("txid", slot.txid->to_string()));
    auto discarded = roll_back_slot(slot, *client);
    if (!discarded.ok()) return util::Err{Error::client(std::move(discarded).error())};
  }
  UTIL_ASSIGN_OR_RETURN(const TxId started, start_transaction(*client, provider, *ends));
  slot.txid = started;
  return started;
}

// Sends the commit or rollback of the slot's transaction and keeps what a
// failure leaves: the id stays (a later call may try again) unless the server no
// longer knows it; `track_leftover` (Manual) records a failed rollback and a
// commit whose reply was lost for the next use of the slot. A commit sent again
// after one whose outcome was unknown that finds the transaction gone may have
// been preceded by a commit that worked.
Result<void> close_open(TransactionSlot& slot, const client::zerv::Client& client,
                        bool rollback, bool track_leftover) {
  const bool sent_again = !rollback && slot.leftover == Leftover::CommitOutcomeUnknown;
  auto closed = rollback ? client.rollback_transaction(*slot.txid)
                         : client.commit_transaction(*slot.txid);
  if (closed.ok()) {
    forget(slot);
    return {};
  }
  client::error::Error error = std::move(closed).error();
  if (error.names_missing_transaction()) {
    forget(slot);
    if (sent_again) return util::Err{Error::earlier_commit_may_have_committed(std::move(error))};
    return util::Err{Error::client(std::move(error))};
  }
  const bool outcome_unknown = !rollback && error.reply_lost();
  if (track_leftover) {
    // A refused commit shows that the transaction is there, uncommitted.
    slot.leftover = rollback          ? Leftover::RollbackFailed
                    : outcome_unknown ? Leftover::CommitOutcomeUnknown
                                      : Leftover::None;
  }
  if (outcome_unknown) return util::Err{Error::commit_outcome_unknown(std::move(error))};
  return util::Err{Error::client(std::move(error))};
}

// A commit or rollback after the server lost the transaction: the commit fails,
// the rollback is what the server did already. In Manual mode what later
// operations did went into a new transaction, which alone must not be
// committed: it is rolled back, and a rollback that fails leaves it to be rolled
// back, never committed.
Result<void> close_lost(TransactionSlot& slot, const client::zerv::Client& client,
                        bool rollback) {
  slot.lost = false;
  std::optional<client::error::Error> rollback_error;
  if (slot.txid) {
    auto rolled_back = roll_back_slot(slot, client);
    if (!rolled_back.ok()) {
      slot.leftover = Leftover::RollbackFailed;
      rollback_error = std::move(rolled_back).error();
    }
  }
  if (!rollback) return util::Err{Error::transaction_lost(std::move(rollback_error))};
  if (rollback_error) return util::Err{Error::client(std::move(*rollback_error))};
  return {};
}

// The host's commit or rollback of a manual slot's transaction, by what an
// earlier end left: a transaction the host rolled back is rolled back again
// instead of committed; after a commit of unknown outcome a commit is sent again
// and a rollback rolls it back; after the server lost the transaction, see
// close_lost.
Result<void> close_manual(TransactionSlot& slot, const client::zerv::Client& client,
                          bool rollback) {
  if (slot.lost) return close_lost(slot, client, rollback);
  const bool as_asked = slot.leftover == Leftover::None ||
                        (slot.leftover == Leftover::CommitOutcomeUnknown && !rollback);
  if (as_asked) return close_open(slot, client, rollback, /*track_leftover=*/true);
  auto rolled_back = roll_back_slot(slot, client);
  if (!rolled_back.ok()) slot.leftover = Leftover::RollbackFailed;
  if (!rollback) {
    return util::Err{Error::rolled_back_instead_of_commit(
        rolled_back.ok() ? std::nullopt : std::optional(std::move(rolled_back).error()))};
  }
  if (!rolled_back.ok()) return util::Err{Error::client(std::move(rolled_back).error())};
  return {};
}

// Ends the slot's transaction under its lock with `close`, also when there is
// none but a lost one to tell of. The client is taken before locking, so its
// failure is reported even when no transaction is open.
template <class Close>
Result<void> close_in_slot(TransactionSlot& slot, const ClientProvider& provider,
                           Close close, std::string_view when_empty,
                           logging::Level when_empty_level) {
  auto client = provider.rotating_client();
  if (!client.ok()) return util::Err{Error::client(std::move(client).error())};
  {
    UTIL_ASSIGN_OR_RETURN(SlotLock lock, lock_slot(slot));
    if (slot.txid || slot.lost) return close(slot, *client);
  }
  // Logged after the slot is free again.
  LOGGING_EVENT(when_empty_level, kTarget, when_empty);
  return {};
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

const client::error::Error* Error::client_error() const {
  if (const auto* c = std::get_if<Client>(&v_)) return &c->error;
  if (const auto* u = std::get_if<CommitOutcomeUnknown>(&v_)) return &u->error;
  if (const auto* e = std::get_if<EarlierCommitMayHaveCommitted>(&v_)) return &e->error;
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
          [](const EarlierCommitMayHaveCommitted& e) {
            return "The outcome of the commit is unknown: sent again, it found the "
                   "transaction gone, which the earlier commit may have committed. " +
                   e.error.to_string();
          },
          [](const TransactionLost& l) {
            std::string text =
                "The transaction was lost on the server, and its work with it: nothing "
                "since the last commit was committed";
            if (!l.rollback_error) return text;
            return text + ", and rolling back the work done since failed. " +
                   l.rollback_error->to_string();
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
          [&](const Error::EarlierCommitMayHaveCommitted& e) {
            w.tuple("EarlierCommitMayHaveCommitted").value(e.error).finish();
          },
          [&](const Error::TransactionLost& l) {
            w.tuple("TransactionLost").value(l.rollback_error).finish();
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

SharedTransactionManager SharedTransactionManager::manual(ClientProvider provider,
                                                          Ends ends) {
  return SharedTransactionManager(Manual{new_slot(), std::move(provider)}, std::move(ends));
}

SharedTransactionManager SharedTransactionManager::automatic(ClientProvider provider,
                                                             Ends ends) {
  return SharedTransactionManager(Auto{new_slot(), std::move(provider)}, std::move(ends));
}

SharedTransactionManager SharedTransactionManager::external(TxId txid, Ends ends) {
  return SharedTransactionManager(External{txid}, std::move(ends));
}

SharedTransactionManager SharedTransactionManager::new_operation() const {
  return std::visit(Overloaded{
                        [&](const Manual& m) { return SharedTransactionManager(m, ends_); },
                        [&](const Auto& a) { return automatic(a.provider, ends_); },
                        [&](const External& e) { return SharedTransactionManager(e, ends_); },
                    },
                    policy_);
}

Result<TxId> SharedTransactionManager::begin_operation() const {
  return std::visit(
      Overloaded{
          [&](const Manual& m) { return begin_in_slot(*m.slot, m.provider, ends_, false); },
          [&](const Auto& a) { return begin_in_slot(*a.slot, a.provider, ends_, true); },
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
            return close_in_slot(
                *a.slot, a.provider,
                [failed](TransactionSlot& slot, const client::zerv::Client& client) {
                  if (slot.lost) return close_lost(slot, client, /*rollback=*/failed);
                  return close_open(slot, client, /*rollback=*/failed,
                                    /*track_leftover=*/false);
                },
                "In auto transaction management, no transaction was found so doing "
                "nothing",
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
            return close_in_slot(
                *m.slot, m.provider,
                [rollback](TransactionSlot& slot, const client::zerv::Client& client) {
                  return close_manual(slot, client, rollback);
                },
                "No active transaction to close", logging::Level::Warn);
          },
      },
      policy_);
}

namespace {
struct SlotAndProvider {
  TransactionSlot* slot = nullptr;
  const ClientProvider* provider = nullptr;
};
SlotAndProvider slot_of(const SharedTransactionContext& policy) {
  if (const auto* m = std::get_if<Manual>(&policy)) return {m->slot.get(), &m->provider};
  if (const auto* a = std::get_if<Auto>(&policy)) return {a->slot.get(), &a->provider};
  return {};
}
}  // namespace

void SharedTransactionManager::forget_transaction(TxId forgotten) const {
  TransactionSlot* slot = slot_of(policy_).slot;
  if (slot == nullptr) return;
  std::lock_guard lock(slot->found_gone_mutex);
  slot->found_gone.push_back(forgotten);
}

std::optional<background_ends::EndStep> SharedTransactionManager::rollback_step(
    TxId txid) const {
  const ClientProvider* provider = slot_of(policy_).provider;
  if (provider == nullptr) return std::nullopt;
  return background_ends::roll_back(*provider, txid);
}

std::optional<background_ends::EndStep> SharedTransactionManager::leftover_rollback()
    const {
  const auto [slot, provider] = slot_of(policy_);
  if (slot == nullptr) return std::nullopt;
  std::optional<TxId> txid;
  {
    // Nobody holds an auto slot by now but a debug print. A manual one may be
    // held by another operation, whose begin then rolls the transaction back.
    SlotLock lock(slot->mutex, std::defer_lock);
    if (!lock.try_lock_for(kLeftoverLockWait)) return std::nullopt;
    take_found_gone(*slot);
    if (!slot->txid) return std::nullopt;
    txid = slot->txid;
    forget(*slot);
  }
  LOGGING_INFO(kTarget, "Handing the rollback of a transaction to the background",
               logging::text_field("txid", txid->to_string()));
  return rollback_step(*txid);
}

}  // namespace adbc::shared_transaction_context
