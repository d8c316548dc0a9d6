// Sends the start-query request with retries, each attempt to the next
// environment's client.
#pragma once

#include <utility>
#include <vector>

#include "protocol/src/messages/query.h"
#include "src/client/error.h"
#include "src/client/zerv/client.h"

namespace client::start_query_client {

class StartQueryClient {
 public:
  // `clients` is never empty (ClientProvider::one_client_per_env).
  explicit StartQueryClient(std::vector<zerv::Client> clients)
      : clients_(std::move(clients)) {}

  // Attempt k goes to client k modulo n, under "StartQuery" with the first
  // client's retry settings. A transport failure is retried only when nothing of
  // the request can have reached the server, so a statement never runs twice;
  // SlowDown is always retried. Returns the reply and the client that answered.
  error::Result<std::pair<protocol::messages::query::StartQueryResponse, zerv::Client>>
  start_query(const protocol::messages::query::StartQueryRequest& request,
              const zerv::Sleeper& sleep = zerv::sleep_for) const;

  const std::vector<zerv::Client>& clients() const { return clients_; }

 private:
  std::vector<zerv::Client> clients_;
};

}  // namespace client::start_query_client
