#include "src/adbc/execution.h"

namespace adbc::execution {
namespace {

using Clock = std::chrono::steady_clock;

// How long the host thread may still spend ending an operation after a cancel:
// the rollback it sends, or the commit already on its way. The host call returns
// within about a second of the cancel.
constexpr auto kCancelGrace = std::chrono::milliseconds(500);

}  // namespace

void Execution::attach_query(query_state::SharedQueryState query) {
  bool canceled = false;
  {
    std::lock_guard lock(mutex_);
    query_ = query;
    canceled = canceled_;
  }
  if (canceled) (void)query.canceled_by_user();
}

query_state::Result<void> Execution::cancel() {
  const auto grace_ends = Clock::now() + kCancelGrace;
  std::optional<query_state::SharedQueryState> query;
  {
    std::lock_guard lock(mutex_);
    canceled_ = true;
    query = query_;
  }
  transaction_.cancel_operation(grace_ends);
  ending_->bring_forward(grace_ends);
  work_->abort_now();
  if (!query) return {};
  return query->canceled_by_user();
}

bool Execution::canceled() const {
  std::lock_guard lock(mutex_);
  return canceled_;
}

error::AdbcError Execution::canceled_error() {
  return error::AdbcError::make(
      error::Status::Cancelled,
      query_state::EarlyCancellationReason{
          query_state::EarlyCancellationReason::CanceledByUser{}}
          .to_string());
}

}  // namespace adbc::execution
