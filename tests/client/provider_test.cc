/*
 * Exercises ClientProvider, which takes a configured zerv client and a map from environment ids to
 * host names. From these it builds one client per environment, a rotating client, a
 * single-endpoint client and a client for any named host. Derived clients keep the configured
 * scheme and port and take their host from the map. Environments with an empty host list are
 * dropped, and one unusable host name fails the whole operation with the invalid-argument status.
 */
#include "src/client/provider.h"

#include <gtest/gtest.h>

#include <set>

namespace client::provider {
namespace {

using protocol::messages::handshake::EnvId;

// Builds the client each test starts from. EXPECT_TRUE is used because gtest's ASSERT macros need
// a void function, and value() is taken regardless of the result.
zerv::Client initial_client() {
  zerv::ClientSettings settings;
  settings.auth = http::Auth{{"ak"}, {"sk"}};
  settings.endpoint = "https://zerv.example:8443/base";
  settings.driver_version = "0.0.32";
  auto client = zerv::Client::create(settings);
  EXPECT_TRUE(client.ok());
  return std::move(client).value();
}

// Collects every endpoint host of a client as a set, so tests compare hosts without depending on
// order.
std::set<std::string> hosts_of(const zerv::Client& c) {
  std::set<std::string> hosts;
  for (const auto& e : c.http().endpoints()) hosts.insert(e.host);
  return hosts;
}

TEST(ClientProvider, WithoutHostNamesEveryClientIsTheConfiguredOne) {
  EndpointsByEnv only_empty;
  // An environment that is present but has no hosts counts the same as having no host names.
  only_empty[EnvId{1}] = {};
  const auto provider = ClientProvider::from_vips(initial_client(), only_empty);
  // The empty environment is filtered out, leaving the map empty, so each kind of client falls
  // back to the configured endpoint.
  EXPECT_TRUE(provider.endpoints_by_env().empty());
  auto per_env = provider.one_client_per_env();
  ASSERT_TRUE(per_env.ok());
  ASSERT_EQ(per_env->size(), 1u);
  EXPECT_EQ(hosts_of(per_env->front()), std::set<std::string>{"zerv.example"});
  EXPECT_EQ(provider.rotating_client()->http().endpoints().size(), 1u);
  EXPECT_EQ(provider.single_endpoint_client()->http().endpoints()[0].url,
            "https://zerv.example:8443/base");
}

TEST(ClientProvider, BuildsClientsFromTheEnvironmentsHosts) {
  EndpointsByEnv envs;
  envs[EnvId{1}] = {"10.0.0.1", "10.0.0.2"};
  envs[EnvId{2}] = {"10.0.1.1", "10.0.1.2"};
  // This environment uses "ipv4-" style names, which client_for_endpoint later turns into a
  // connect_to rule.
  envs[EnvId{3}] = {"ipv4-10-0-2-1", "ipv4-10-0-2-2"};
  // No hosts here, so this environment is dropped and three remain.
  envs[EnvId{4}] = {};
  const auto provider = ClientProvider::from_vips(initial_client(), envs);
  EXPECT_EQ(provider.endpoints_by_env().size(), 3u);
  // Drops the final separator and digit, so both hosts of one environment map to the same key.
  auto env_of = [](const std::string& host) { return host.substr(0, host.size() - 2); };

  auto per_env = provider.one_client_per_env();
  ASSERT_TRUE(per_env.ok());
  ASSERT_EQ(per_env->size(), 3u);
  std::set<std::string> seen_envs;
  for (const auto& c : *per_env) {
    // One client per environment, each holding exactly one endpoint taken from that environment's
    // hosts.
    ASSERT_EQ(c.http().endpoints().size(), 1u);
    seen_envs.insert(env_of(c.http().endpoints()[0].host));
    // Scheme, port and path of the configured endpoint stay.
    EXPECT_EQ(c.http().endpoints()[0].origin.rfind("https://", 0), 0u);
    EXPECT_EQ(c.http().endpoints()[0].port, 8443);
  }
  // Three distinct keys show that each client came from a different environment.
  EXPECT_EQ(seen_envs.size(), 3u);

  auto rotating = provider.rotating_client();
  ASSERT_TRUE(rotating.ok());
  std::set<std::string> rotating_envs;
  for (const auto& e : rotating->http().endpoints()) rotating_envs.insert(env_of(e.host));
  // The rotating client holds one endpoint per environment: three endpoints covering all three
  // environments.
  EXPECT_EQ(rotating_envs.size(), 3u);
  EXPECT_EQ(rotating->http().endpoints().size(), 3u);

  EXPECT_EQ(provider.single_endpoint_client()->http().endpoints().size(), 1u);
  // The host appears in no environment, yet a client is still built for it alone.
  auto ticket = provider.client_for_endpoint("10.9.9.9");
  ASSERT_TRUE(ticket.ok());
  EXPECT_EQ(hosts_of(*ticket), std::set<std::string>{"10.9.9.9"});
  // The "ipv4-" names connect to their address without DNS.
  auto ipv4 = provider.client_for_endpoint("ipv4-10-0-2-1");
  // connect_to has the form name:port:address:port. It pins the name to the address its
  // dash-separated numbers spell, on the configured port.
  EXPECT_EQ(ipv4->http().endpoints()[0].connect_to, "ipv4-10-0-2-1:8443:10.0.2.1:8443");
}

TEST(ClientProvider, RefusedHostFailsTheWholeOperation) {
  EndpointsByEnv envs;
  // A host containing a space is not a valid URL host.
  envs[EnvId{1}] = {"bad host"};
  const auto provider = ClientProvider::from_vips(initial_client(), envs);
  auto per_env = provider.one_client_per_env();
  ASSERT_FALSE(per_env.ok());
  // 5 is the invalid-argument status.
  EXPECT_EQ(per_env.error().adbc_status(), 5);
  // rfind with position 0 only matches at the start, so this checks that the message begins with
  // the prefix.
  EXPECT_EQ(per_env.error().to_string().rfind("Invalid URL host 'bad host': ", 0), 0u);
}

}  // namespace
}  // namespace client::provider
