// One execution of a statement (a query or an ingestion) as the host's cancel
// sees it. The cancel may come from any thread at any time and never waits for
// the network: it gives up the host thread's requests at once, makes an
// auto-commit operation that has not sent its commit roll back, and stops the
// query's result threads. The requests a cancel causes (finish-query, the
// rollback) go out within a short bound of their own.
//
//   auto execution = std::make_shared<Execution>(tx.new_operation());
//   { AbortScope work(execution->work_deadline()); ... begin, start the query ... }
//   { AbortScope ending(execution->ending_deadline()); ... end the operation ... }
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "src/adbc/error.h"
#include "src/adbc/shared_transaction_context.h"
#include "src/query_state.h"
#include "util/abort_deadline.h"

namespace adbc::execution {

class Execution {
 public:
  explicit Execution(shared_transaction_context::SharedTransactionManager transaction)
      : transaction_(std::move(transaction)) {}

  const shared_transaction_context::SharedTransactionManager& transaction() const {
    return transaction_;
  }
  // Passes at the cancel: the host thread's requests of the work stop then.
  std::shared_ptr<const util::AbortDeadline> work_deadline() const { return work_; }
  // Passes shortly after the cancel: the end of the operation the host thread
  // still sends (the rollback) stops then.
  std::shared_ptr<const util::AbortDeadline> ending_deadline() const { return ending_; }

  // The query the execution started; a cancel that came before reaches it now.
  void attach_query(query_state::SharedQueryState query);
  // Never waits for a request. Fails only when the query's state is unusable.
  query_state::Result<void> cancel();
  bool canceled() const;

  // What the host is told of an execution that has ended with `result`: after a
  // cancel that decided how the operation ended (before an auto-commit's commit
  // was sent, or a failed operation otherwise), the cancel; else the result.
  template <class T>
  error::Result<T> settle(error::Result<T> result) const {
    if (canceled() && transaction_.end_decided_by_cancel() &&
        (!result.ok() || transaction_.is_auto())) {
      return util::Err{canceled_error()};
    }
    return result;
  }
  // CANCELLED "Query canceled by user".
  static error::AdbcError canceled_error();

 private:
  const shared_transaction_context::SharedTransactionManager transaction_;
  const std::shared_ptr<util::AbortDeadline> work_ =
      std::make_shared<util::AbortDeadline>();
  const std::shared_ptr<util::AbortDeadline> ending_ =
      std::make_shared<util::AbortDeadline>();
  mutable std::mutex mutex_;
  bool canceled_ = false;                               // guarded by mutex_
  std::optional<query_state::SharedQueryState> query_;  // guarded by mutex_
};

}  // namespace adbc::execution
