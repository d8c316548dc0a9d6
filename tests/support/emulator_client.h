// An API client for the server emulator, with the emulator's default credentials,
// and the database options a host uses to reach it.
// Header-only, so that any test linked with the driver can use it.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "src/client/zerv/client.h"

namespace test_support {

inline client::zerv::ClientSettings emulator_client_settings(
    const std::string& endpoint, client::zerv::ExponentialBackoffRetryConfig retry) {
  client::zerv::ClientSettings settings;
  settings.auth = client::http::Auth{{"test-access-key"}, {"test-secret-key"}};
  settings.endpoint = endpoint;
  settings.retry_config = retry;
  settings.driver_version = "0.0.32";
  return settings;
}

// The client for `endpoint`; a failure to build it fails the calling test.
inline client::zerv::Client emulator_client(
    const std::string& endpoint, client::zerv::ExponentialBackoffRetryConfig retry) {
  auto client = client::zerv::Client::create(emulator_client_settings(endpoint, retry));
  EXPECT_TRUE(client.ok()) << client.error().to_string();
  return std::move(client).value();
}

// The database options with which a host reaches the emulator at `endpoint`
// (AdbcDatabaseSetOption before AdbcDatabaseInit).
inline std::map<std::string, std::string> emulator_database_options(
    const std::string& endpoint) {
  return {{"zerv.db.endpoint", endpoint},
          {"zerv.db.access_key", "test-access-key"},
          {"zerv.db.secret_key", "test-secret-key"},
          {"zerv.db.default_bucket", "bucket"}};
}

}  // namespace test_support
