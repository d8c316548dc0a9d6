/*
 * Checks that each client Error constructor yields the expected kind, adbc_status code and
 * to_string text. It also checks the debug form and the cause for an internal and a network error.
 * Errors tied to a request print "Request <name> failed" and then a second line naming the cause.
 * Errors without a request print their message alone.
 */
#include "src/client/error.h"

#include <gtest/gtest.h>

#include "util/debug.h"

namespace client::error {
namespace {

using protocol::messages::ServerErrorCode;
using protocol::messages::ServerErrorResponse;

// One expected outcome: an error paired with the kind, numeric status and rendered text it must
// produce.
struct ErrorCase {
  Error error;
  Error::Kind kind;
  uint8_t status;
  std::string text;
};

// The statuses seen here are 5 for invalid arguments, 10 for network and read failures, and 9 for
// invalid responses, server errors and internal errors.
TEST(ClientError, KindsTextsAndStatuses) {
  const std::vector<ErrorCase> cases = {
      {Error::invalid_argument("bad option"), Error::Kind::InvalidArgument, 5,
       "bad option"},
      {Error::network("GetVersionRequest",
                      http::TransportError{"Connection refused", true}),
       Error::Kind::Network, 10,
       "Request GetVersionRequest failed\nNetwork error: Connection refused"},
      {Error::invalid_response(
           "StartTransactionRequest",
           protocol::error::Error::decode("Missing header 'tabular-txid'")),
       Error::Kind::InvalidResponse, 9,
       "Request StartTransactionRequest failed\nInvalid server response: Missing header "
       "'tabular-txid': None"},
      {Error::server("GetCapabilitiesRequest",
                     ServerErrorResponse{ServerErrorCode::slow_down(), "busy", "r1"}),
       Error::Kind::Server, 9,
       "Request GetCapabilitiesRequest failed\nServer responded with error: "
       "ServerErrorResponse "
       "{ error_code: SlowDown, message: \"busy\", request_id: \"r1\" }"},
      {Error::read("GetDataRequest", util::IoError{util::IoError::Kind::ConnectionReset,
                                                   "connection reset"}),
       Error::Kind::Read, 10,
       "Request GetDataRequest failed\nFailed to read response body: connection reset"},
      {Error::internal("Query finished."), Error::Kind::Internal, 9, "Query finished."},
  };
  for (const auto& c : cases) {
    // Tags any failure below with the expected text, so the failing row can be told apart inside
    // the loop.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.adbc_status(), c.status);
    EXPECT_EQ(c.error.to_string(), c.text);
  }
}

TEST(ClientError, DebugFormAndCause) {
  const Error internal = Error::internal("x");
  // The debug form names the variant and quotes its payload, while to_string prints only the
  // message.
  EXPECT_EQ(util::debug_string(internal), "Internal(\"x\")");
  // An internal error has no underlying cause, so there is no source text.
  EXPECT_FALSE(internal.source_text().has_value());

  const Error network = Error::network("Req", http::TransportError{"refused", true});
  EXPECT_EQ(util::debug_string(network),
            "Network(\"Req\", TransportError { message: \"refused\" })");
  // A network error exposes the transport message as its source and keeps the TransportError
  // itself, including whether it failed before the request went out.
  EXPECT_EQ(network.source_text(), "refused");
  ASSERT_NE(network.transport_error(), nullptr);
  EXPECT_TRUE(network.transport_error()->before_request_sent);
}

}  // namespace
}  // namespace client::error
