// An API client for the server emulator, with the emulator's default credentials.
// Header-only, so that any test linked with the driver can use it.
#pragma once

#include <gtest/gtest.h>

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

}  // namespace test_support
