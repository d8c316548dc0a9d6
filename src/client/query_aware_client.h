// An API client paired with a running query's state: before every attempt of a
// status, data or finish-data request it asks the state whether the query has
// ended, and then sends nothing. A request answered that the query's
// transaction is gone tells the state.
#pragma once

#include "protocol/src/messages/data.h"
#include "protocol/src/messages/query.h"
#include "src/client/error.h"
#include "src/client/zerv/client.h"
#include "src/query_state.h"

namespace client::query_aware_client {

class QueryAwareClient {
 public:
  QueryAwareClient(zerv::Client client, query_state::SharedQueryState state)
      : client_(std::move(client)), state_(std::move(state)) {}

  // Nothing while the query runs; Internal with the state's stop text once it has
  // ended, or with the lock error's text when the state is unusable.
  error::Result<void> early_retry_stop_check() const;

  // "GetQueryStatus", "GetData" and "FinishData": retried, with the stop check
  // before every attempt. Each attempt counts as one of the query's requests in
  // flight while it is sent and gives up once the query's requests are aborted;
  // without a `sleep` of the caller's, the pauses between attempts end early
  // when the query finishes.
  error::Result<protocol::messages::query::GetQueryStatusResponse> get_query_status(
      const protocol::messages::query::GetQueryStatusRequest& request,
      const zerv::Sleeper& sleep = {}) const;
  error::Result<protocol::messages::data::GetDataResponse> get_data(
      const protocol::messages::data::GetDataRequest& request,
      const zerv::Sleeper& sleep = {}) const;
  error::Result<void> finish_data(
      const protocol::messages::data::FinishDataRequest& request,
      const zerv::Sleeper& sleep = {}) const;

  const zerv::Client& client() const { return client_; }
  const query_state::SharedQueryState& state() const { return state_; }

 private:
  template <class R>
  error::Result<typename R::Response> send_checked(std::string_view call_name,
                                                   const R& request,
                                                   const zerv::Sleeper& sleep) const {
    const zerv::Sleeper pause =
        sleep ? sleep : [this](std::chrono::nanoseconds delay) {
          state_.sleep_while_in_progress(delay);
        };
    auto sent = zerv::send_with_retry(
        call_name, client_.retry_config(),
        [&]() -> error::Result<typename R::Response> {
          const query_state::SharedQueryState::RequestInFlight sending(state_);
          UTIL_TRY(early_retry_stop_check());
          const http::AbortScope abortable(state_.abort_deadline());
          auto reply = client_.send(request);
          // An attempt given up because its query ended reports that end.
          if (!reply.ok() && reply.error().transport_error() != nullptr &&
              reply.error().transport_error()->aborted) {
            UTIL_TRY(early_retry_stop_check());
          }
          return reply;
        },
        zerv::NetworkRetry::Always, pause);
    if (!sent.ok() && sent.error().names_missing_transaction()) state_.transaction_gone();
    return sent;
  }

  zerv::Client client_;
  query_state::SharedQueryState state_;
};

}  // namespace client::query_aware_client
