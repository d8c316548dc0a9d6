// Shared pieces of the driver-core tests: option values, client providers that
// need no server, and ADBC error checks.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "capi/objects.h"
#include "src/client/provider.h"
#include "src/client/zerv/client.h"

namespace adbc::testing {

inline capi::OptionValue str(std::string v) {
  return capi::OptionValue::string(std::move(v));
}
inline capi::OptionValue num(int64_t v) { return capi::OptionValue::int64(v); }
inline capi::OptionValue dbl(double v) { return capi::OptionValue::float64(v); }
inline capi::OptionValue bytes(std::vector<uint8_t> v) {
  return capi::OptionValue::bytes(std::move(v));
}

inline client::zerv::ClientSettings client_settings(const std::string& endpoint) {
  client::zerv::ClientSettings settings;
  settings.auth = client::http::Auth{{"test-access-key"}, {"test-secret-key"}};
  settings.endpoint = endpoint;
  settings.retry_config = {0, std::chrono::milliseconds(1)};
  settings.driver_version = "0.0.32";
  return settings;
}

// A provider on `endpoint` without published host names.
inline client::provider::ClientProvider provider_on(const std::string& endpoint) {
  auto client = client::zerv::Client::create(client_settings(endpoint));
  EXPECT_TRUE(client.ok()) << client.error().to_string();
  return client::provider::ClientProvider::from_vips(std::move(client).value(), {});
}

// A loopback port where nothing listens: every request fails at once.
inline const char* kNothingListens = "http://127.0.0.1:1";

// The first captured log line holding `text`, or an empty text.
inline std::string line_with(const std::vector<std::string>& lines,
                             std::string_view text) {
  for (const auto& line : lines) {
    if (line.find(text) != std::string::npos) return line;
  }
  return "";
}

// Checks the status and message of a failed result.
template <class R>
void expect_error(const R& result, adbc::error::Status status,
                  const std::string& message) {
  ASSERT_FALSE(result.ok()) << "expected: " << message;
  EXPECT_EQ(result.error().status, status) << result.error().message;
  EXPECT_EQ(result.error().message, message);
}

}  // namespace adbc::testing
