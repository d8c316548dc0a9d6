/*
 * Builds API clients on chosen host names, drawn at random with a per-thread generator. client_on
 * clones the initial client's HTTP client onto those hosts and keeps its retry configuration. With
 * no environments, each method returns the initial client. Random picks need non-empty lists,
 * which from_vips ensures.
 */
#include "src/client/provider.h"

#include <algorithm>
#include <random>

namespace client::provider {
namespace {

std::mt19937_64& thread_rng() {
  // Each thread has its own generator, seeded once, so no lock is needed around draws.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

template <class T>
const T& choose(const std::vector<T>& items) {
  // items must be non-empty: with no items, size() - 1 wraps around.
  std::uniform_int_distribution<size_t> pick(0, items.size() - 1);
  return items[pick(thread_rng())];
}

template <class T>
void shuffle(std::vector<T>& items) {
  std::shuffle(items.begin(), items.end(), thread_rng());
}

}  // namespace

ClientProvider ClientProvider::from_vips(zerv::Client initial_client,
                                         EndpointsByEnv endpoints_by_env) {
  // Removing empty host lists keeps every later choose call on a non-empty vector.
  std::erase_if(endpoints_by_env, [](const auto& entry) { return entry.second.empty(); });
  return ClientProvider(std::move(initial_client), std::make_shared<const EndpointsByEnv>(
                                                       std::move(endpoints_by_env)));
}

error::Result<zerv::Client> ClientProvider::client_on(
    const std::vector<std::string>& hosts) const {
  // The clone starts its own rotation group, so its round-robin counter is not shared with the
  // initial client.
  UTIL_ASSIGN_OR_RETURN(http::Client http,
                        initial_client_.http().clone_with_endpoints(hosts));
  return zerv::Client(std::move(http), initial_client_.retry_config());
}

error::Result<zerv::Client> ClientProvider::client_for_endpoint(
    const std::string& host) const {
  return client_on({host});
}

error::Result<std::vector<zerv::Client>> ClientProvider::one_client_per_env() const {
  if (endpoints_by_env_->empty()) return std::vector<zerv::Client>{initial_client_};
  std::vector<zerv::Client> clients;
  for (const auto& [env, hosts] : *endpoints_by_env_) {
    // The first failing clone ends the call, and no partial list is returned.
    UTIL_ASSIGN_OR_RETURN(zerv::Client client, client_on({choose(hosts)}));
    clients.push_back(std::move(client));
  }
  shuffle(clients);
  return clients;
}

error::Result<zerv::Client> ClientProvider::single_endpoint_client() const {
  if (endpoints_by_env_->empty()) return initial_client_;
  std::vector<const std::vector<std::string>*> envs;
  for (const auto& entry : *endpoints_by_env_) envs.push_back(&entry.second);
  // Environments are equally likely, whatever their size. With one host in A and three in B, A's
  // host has 1/2 and each of B's hosts 1/6.
  return client_on({choose(*choose(envs))});
}

error::Result<zerv::Client> ClientProvider::rotating_client() const {
  if (endpoints_by_env_->empty()) return initial_client_;
  std::vector<std::string> hosts;
  for (const auto& [env, env_hosts] : *endpoints_by_env_)
    hosts.push_back(choose(env_hosts));
  // The new group's counter starts at the first entry, so the shuffle decides which environment is
  // tried first.
  shuffle(hosts);
  return client_on(hosts);
}

void debug_fmt(util::DebugWriter& w, const ClientProvider& p) {
  w.record("ClientProvider")
      .field("initial_client", p.initial_client_)
      .field("endpoints_by_env", *p.endpoints_by_env_)
      .finish();
}

}  // namespace client::provider
