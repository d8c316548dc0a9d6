/*
 * Sends a start-query request through send_with_retry, turning each attempt to the next of the
 * per-environment clients, and returns the reply together with the client that answered it.
 */
#include "src/client/start_query_client.h"

namespace client::start_query_client {

error::Result<std::pair<protocol::messages::query::StartQueryResponse, zerv::Client>>
StartQueryClient::start_query(const protocol::messages::query::StartQueryRequest& request,
                              const zerv::Sleeper& sleep) const {
  using Reply = std::pair<protocol::messages::query::StartQueryResponse, zerv::Client>;
  size_t attempt = 0;
  return zerv::send_with_retry(
      "StartQuery", clients_.front().retry_config(),
      [&]() -> error::Result<Reply> {
        // Three clients: attempts 0, 1, 2 and 3 go to clients 0, 1, 2 and 0.
        const zerv::Client& client = clients_[attempt++ % clients_.size()];
        UTIL_ASSIGN_OR_RETURN(auto response, client.send(request));
        return Reply{std::move(response), client};
      },
      zerv::NetworkRetry::BeforeRequestSent, sleep);
}

}  // namespace client::start_query_client
