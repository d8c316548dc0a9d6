// The connection's source of API clients on the server's published host names:
// one per environment, one on a random host, one rotating over the environments,
// or one on a given host. Without host names every client is the configured one.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "protocol/src/messages/handshake.h"
#include "src/client/error.h"
#include "src/client/zerv/client.h"

namespace client::provider {

using EnvId = protocol::messages::handshake::EnvId;
using EndpointsByEnv = protocol::messages::handshake::VipsPerCnode;

class ClientProvider {
 public:
  // Drops the environments without hosts.
  static ClientProvider from_vips(zerv::Client initial_client,
                                  EndpointsByEnv endpoints_by_env);

  // A client on `host` (a ticket's endpoint).
  error::Result<zerv::Client> client_for_endpoint(const std::string& host) const;
  // One client per environment, each on one random host, in random order.
  error::Result<std::vector<zerv::Client>> one_client_per_env() const;
  // A client on one random host of one random environment.
  error::Result<zerv::Client> single_endpoint_client() const;
  // One client over one random host of each environment, in random order.
  error::Result<zerv::Client> rotating_client() const;

  const zerv::Client& initial_client() const { return initial_client_; }
  const EndpointsByEnv& endpoints_by_env() const { return *endpoints_by_env_; }

  friend void debug_fmt(util::DebugWriter& w, const ClientProvider& p);

 private:
  ClientProvider(zerv::Client initial_client,
                 std::shared_ptr<const EndpointsByEnv> endpoints)
      : initial_client_(std::move(initial_client)),
        endpoints_by_env_(std::move(endpoints)) {}

  error::Result<zerv::Client> client_on(const std::vector<std::string>& hosts) const;

  zerv::Client initial_client_;
  std::shared_ptr<const EndpointsByEnv> endpoints_by_env_;
};

}  // namespace client::provider
