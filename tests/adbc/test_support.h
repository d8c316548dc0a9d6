// Shared pieces of the driver-core tests: option values, client providers that
// need no server, and ADBC error checks.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "capi/objects.h"
#include "src/client/provider.h"
#include "src/client/zerv/client.h"
#include "tests/support/emulator_client.h"

namespace adbc::testing {

inline capi::OptionValue str(std::string v) {
  return capi::OptionValue::string(std::move(v));
}
inline capi::OptionValue num(int64_t v) { return capi::OptionValue::int64(v); }
inline capi::OptionValue dbl(double v) { return capi::OptionValue::float64(v); }
inline capi::OptionValue bytes(std::vector<uint8_t> v) {
  return capi::OptionValue::bytes(std::move(v));
}

// A provider on `endpoint` without published host names, whose client never
// retries.
inline client::provider::ClientProvider provider_on(const std::string& endpoint) {
  return client::provider::ClientProvider::from_vips(
      test_support::emulator_client(endpoint, {0, std::chrono::milliseconds(1)}), {});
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
