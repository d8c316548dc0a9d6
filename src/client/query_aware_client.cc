/*
 * Defines the stop check and three thin wrappers over send_checked. finish_data keeps only the
 * outcome of its call.
 */
#include "src/client/query_aware_client.h"

namespace client::query_aware_client {

error::Result<void> QueryAwareClient::early_retry_stop_check() const {
  auto stop = state_.should_stop();
  // A state that cannot be read is also reported as Internal, using the lock error's text.
  if (!stop.ok()) return util::Err{error::Error::internal(stop.error().to_string())};
  // The stop text is present only once the query has ended; it moves into the error.
  if (*stop) return util::Err{error::Error::internal(std::move(**stop))};
  return {};
}

error::Result<protocol::messages::query::GetQueryStatusResponse>
QueryAwareClient::get_query_status(
    const protocol::messages::query::GetQueryStatusRequest& request,
    const zerv::Sleeper& sleep) const {
  return send_checked("GetQueryStatus", request, sleep);
}

error::Result<protocol::messages::data::GetDataResponse> QueryAwareClient::get_data(
    const protocol::messages::data::GetDataRequest& request,
    const zerv::Sleeper& sleep) const {
  return send_checked("GetData", request, sleep);
}

error::Result<void> QueryAwareClient::finish_data(
    const protocol::messages::data::FinishDataRequest& request,
    const zerv::Sleeper& sleep) const {
  // The response body is dropped; only success or the error is passed on.
  UTIL_TRY(send_checked("FinishData", request, sleep));
  return {};
}

}  // namespace client::query_aware_client
