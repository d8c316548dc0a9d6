// The server's XML error document, returned for every non-success reply.
#pragma once

#include <string>
#include <variant>

#include "protocol/src/error.h"
#include "protocol/src/http.h"
#include "util/debug.h"

namespace protocol::messages::server_error {

// The document's Code, compared exactly: SlowDown, NoSuchKey or Other(text).
class ServerErrorCode {
 public:
  struct SlowDown {};
  struct NoSuchKey {};
  struct Other {
    std::string code;
  };

  static ServerErrorCode from_code(std::string code);
  static ServerErrorCode slow_down() { return ServerErrorCode(SlowDown{}); }
  static ServerErrorCode no_such_key() { return ServerErrorCode(NoSuchKey{}); }
  static ServerErrorCode other(std::string code) {
    return ServerErrorCode(Other{std::move(code)});
  }

  bool is_slow_down() const { return std::holds_alternative<SlowDown>(v_); }
  bool is_no_such_key() const { return std::holds_alternative<NoSuchKey>(v_); }
  // The text of an Other code; null for the two named codes.
  const std::string* other_code() const;

  friend void debug_fmt(util::DebugWriter& w, const ServerErrorCode& c);
  friend bool operator==(const ServerErrorCode& a, const ServerErrorCode& b);

 private:
  explicit ServerErrorCode(std::variant<SlowDown, NoSuchKey, Other> v)
      : v_(std::move(v)) {}
  std::variant<SlowDown, NoSuchKey, Other> v_;
};

struct ServerErrorResponse {
  ServerErrorCode error_code;
  std::string message;
  std::string request_id;

  // Reads the whole body as an XML document whose root element has exactly one
  // child each named Code, Message and RequestId.
  static error::Result<ServerErrorResponse> from_reader(http::ResponseReader reader);
  // Parses a body already read.
  static error::Result<ServerErrorResponse> from_body(std::span<const uint8_t> body);

  // ServerErrorResponse { error_code: .., message: "..", request_id: ".." }
  friend void debug_fmt(util::DebugWriter& w, const ServerErrorResponse& r) {
    w.record("ServerErrorResponse")
        .field("error_code", r.error_code)
        .field("message", r.message)
        .field("request_id", r.request_id)
        .finish();
  }
};

}  // namespace protocol::messages::server_error

namespace protocol::messages {
using server_error::ServerErrorCode;
using server_error::ServerErrorResponse;
}  // namespace protocol::messages
