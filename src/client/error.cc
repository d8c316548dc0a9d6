/*
 * Builds, classifies and prints client errors. Each static factory wraps its cause in one
 * alternative of a private variant, and kind() casts the variant index, so Kind must list its
 * values in the same order as the variant's alternatives. to_string, source_text and debug_fmt
 * visit that variant with an Overloaded set of lambdas. server_error and transport_error expose
 * the Server and Network causes, and the checks below use them to ask what the server said or
 * whether the request could have run.
 */
#include "src/client/error.h"

namespace client::error {
namespace {

// Merges several lambdas into one callable whose operator() overloads are all visible, so
// std::visit calls the lambda that takes the held alternative.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Deduction guide: Overloaded{lambda, ...} deduces F from the lambdas.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Example: request "GET /q", what "Network error: ", cause "timed out" gives "Request GET /q
// failed\nNetwork error: timed out". Each what must end in its own separator because cause is
// appended directly after it.
std::string request_failed(const std::string& request, std::string_view what,
                           const std::string& cause) {
  std::string out = "Request ";
  out.append(request).append(" failed\n").append(what).append(cause);
  return out;
}

}  // namespace

Error Error::invalid_argument(std::string message) {
  return Error(InvalidArgument{std::move(message)});
}
Error Error::internal(std::string message) { return Error(Internal{std::move(message)}); }
Error Error::network(std::string request, http::TransportError error) {
  return Error(Network{std::move(request), std::move(error)});
}
Error Error::invalid_response(std::string request, protocol::error::Error error) {
  return Error(InvalidResponse{std::move(request), std::move(error)});
}
Error Error::server(std::string request, protocol::messages::ServerErrorResponse error) {
  return Error(Server{std::move(request), std::move(error)});
}
Error Error::read(std::string request, util::IoError error) {
  return Error(Read{std::move(request), std::move(error)});
}

uint8_t Error::adbc_status() const {
  // These are ADBC status codes; every Kind maps to one of them.
  constexpr uint8_t kInvalidArgument = 5, kInternal = 9, kIo = 10;
  switch (kind()) {
    case Kind::InvalidArgument:
      return kInvalidArgument;
    case Kind::Network:
    case Kind::Read:
      return kIo;
    case Kind::InvalidResponse:
    case Kind::Server:
    case Kind::Internal:
      return kInternal;
  }
  // Reached only if kind() holds a value outside the enum.
  return kInternal;
}

std::string Error::to_string() const {
  return std::visit(
      Overloaded{
          [](const InvalidArgument& e) { return e.message; },
          [](const Internal& e) { return e.message; },
          [](const Network& e) {
            return request_failed(e.request, "Network error: ", e.error.to_string());
          },
          [](const InvalidResponse& e) {
            return request_failed(e.request,
                                  "Invalid server response: ", e.error.to_string());
          },
          [](const Server& e) {
            return request_failed(
                e.request, "Server responded with error: ", util::debug_string(e.error));
          },
          [](const Read& e) {
            return request_failed(e.request,
                                  "Failed to read response body: ", e.error.message);
          },
      },
      v_);
}

std::optional<std::string> Error::source_text() const {
  return std::visit(
      Overloaded{
          [](const Network& e) -> std::optional<std::string> {
            return e.error.to_string();
          },
          [](const InvalidResponse& e) -> std::optional<std::string> {
            return e.error.to_string();
          },
          [](const Read& e) -> std::optional<std::string> { return e.error.message; },
          [](const auto&) -> std::optional<std::string> { return std::nullopt; },
      },
      v_);
}

const protocol::messages::ServerErrorResponse* Error::server_error() const {
  const auto* server = std::get_if<Server>(&v_);
  return server == nullptr ? nullptr : &server->error;
}

const http::TransportError* Error::transport_error() const {
  const auto* network = std::get_if<Network>(&v_);
  return network == nullptr ? nullptr : &network->error;
}

namespace {
// False for any non-Server error and for a server code that has no other_code text. Otherwise the
// comparison is exact and case-sensitive.
bool has_server_code(const Error& error, std::string_view wanted) {
  const auto* server = error.server_error();
  if (server == nullptr) return false;
  const std::string* code = server->error_code.other_code();
  return code != nullptr && *code == wanted;
}
}  // namespace

bool Error::names_missing_transaction() const {
  return has_server_code(*this, "NoSuchTransaction");
}

bool Error::names_missing_query() const { return has_server_code(*this, "NoSuchQuery"); }

// A transport error counts as lost only when it did not fail before the request was sent. A Read
// error means the reply's body broke off, so the request had already been answered in part. Every
// other kind gives false.
bool Error::reply_lost() const {
  if (const auto* transport = transport_error()) return !transport->before_request_sent;
  return std::holds_alternative<Read>(v_);
}

void debug_fmt(util::DebugWriter& w, const Error& e) {
  // Each alternative is printed as a tuple named after its kind, followed by its fields in
  // declaration order.
  std::visit(Overloaded{
                 [&](const Error::InvalidArgument& v) {
                   w.tuple("InvalidArgument").value(v.message).finish();
                 },
                 [&](const Error::Internal& v) {
                   w.tuple("Internal").value(v.message).finish();
                 },
                 [&](const Error::Network& v) {
                   w.tuple("Network").value(v.request).value(v.error).finish();
                 },
                 [&](const Error::InvalidResponse& v) {
                   w.tuple("InvalidResponse").value(v.request).value(v.error).finish();
                 },
                 [&](const Error::Server& v) {
                   w.tuple("Server").value(v.request).value(v.error).finish();
                 },
                 [&](const Error::Read& v) {
                   w.tuple("Read").value(v.request).value(v.error).finish();
                 },
             },
             e.v_);
}

}  // namespace client::error
