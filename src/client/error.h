// The error of every server-client operation, with its ADBC status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "protocol/src/error.h"
#include "protocol/src/messages/server_error.h"
#include "src/client/http/agent.h"
#include "util/debug.h"
#include "util/io.h"

namespace client::error {

class Error {
 public:
  enum class Kind : uint8_t {
    InvalidArgument,
    Network,
    InvalidResponse,
    Server,
    Read,
    Internal
  };

  static Error invalid_argument(std::string message);
  static Error internal(std::string message);
  static Error network(std::string request, http::TransportError error);
  static Error invalid_response(std::string request, protocol::error::Error error);
  static Error server(std::string request, protocol::messages::ServerErrorResponse error);
  static Error read(std::string request, util::IoError error);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  // INVALID_ARGUMENT 5, IO 10 or INTERNAL 9, by kind.
  uint8_t adbc_status() const;
  // "Request {} failed\n<cause>" for errors bound to a request; the message alone
  // for InvalidArgument and Internal.
  std::string to_string() const;
  // The text of the error under this one, if any.
  std::optional<std::string> source_text() const;

  // The server's error document of a Server error.
  const protocol::messages::ServerErrorResponse* server_error() const;
  // The transport error of a Network error.
  const http::TransportError* transport_error() const;

  // The server answered that the request's transaction does not exist (it has
  // ended, or never began).
  bool names_missing_transaction() const;
  // The server answered that the request's query does not exist (it has been
  // finished, or never started).
  bool names_missing_query() const;
  // The request may have reached the server, but its reply was lost: the
  // connection failed (or was given up) after sending began, or the reply broke
  // off. Whatever the request does may have happened.
  bool reply_lost() const;

  friend void debug_fmt(util::DebugWriter& w, const Error& e);

 private:
  struct InvalidArgument {
    std::string message;
  };
  struct Network {
    std::string request;
    http::TransportError error;
  };
  struct InvalidResponse {
    std::string request;
    protocol::error::Error error;
  };
  struct Server {
    std::string request;
    protocol::messages::ServerErrorResponse error;
  };
  struct Read {
    std::string request;
    util::IoError error;
  };
  struct Internal {
    std::string message;
  };
  using Variant =
      std::variant<InvalidArgument, Network, InvalidResponse, Server, Read, Internal>;

  explicit Error(Variant v) : v_(std::move(v)) {}
  Variant v_;
};

template <class T>
using Result = util::Result<T, Error>;

}  // namespace client::error
