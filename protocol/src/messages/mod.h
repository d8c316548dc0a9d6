// The request interface every message implements, the classified reply of a
// request, and the generic reply classification.
#pragma once

#include <concepts>
#include <string>
#include <utility>
#include <variant>

#include "protocol/src/error.h"
#include "protocol/src/http.h"
#include "protocol/src/lib.h"
#include "protocol/src/messages/server_error.h"
#include "util/debug.h"

namespace protocol::messages {

// A request message: builds its protocol HTTP request and decodes the success
// reply (status 200 or 204) of its kind.
//
//   struct FooRequest {
//     using Response = FooResponse;
//     http::Request serialize() const;
//     static error::Result<FooResponse> deserialize_response(http::ResponseReader r);
//   };
template <class R>
concept Request = requires(const R& request, http::ResponseReader reader) {
  typename R::Response;
  { request.serialize() } -> std::same_as<http::Request>;
  {
    R::deserialize_response(std::move(reader))
    } -> std::same_as<error::Result<typename R::Response>>;
};

// The reply of requests whose success carries nothing.
struct EmptyResponse {
  friend void debug_fmt(util::DebugWriter& w, const EmptyResponse&) {
    w.raw("EmptyResponse");
  }
  friend bool operator==(const EmptyResponse&, const EmptyResponse&) = default;
};

// Ok with the decoded success reply, or Error with the server's error document.
template <class T>
class Response {
 public:
  static Response ok(T value) {
    return Response(std::in_place_index<0>, std::move(value));
  }
  static Response error(ServerErrorResponse e) {
    return Response(std::in_place_index<1>, std::move(e));
  }

  bool is_ok() const { return v_.index() == 0; }
  bool is_error() const { return v_.index() == 1; }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  ServerErrorResponse& server_error() & { return std::get<1>(v_); }
  const ServerErrorResponse& server_error() const& { return std::get<1>(v_); }
  ServerErrorResponse&& server_error() && { return std::get<1>(std::move(v_)); }

  // Ok(..) or Error(..)
  friend void debug_fmt(util::DebugWriter& w, const Response& r) {
    if (r.is_ok()) {
      w.tuple("Ok").value(r.value()).finish();
    } else {
      w.tuple("Error").value(r.server_error()).finish();
    }
  }

 private:
  template <size_t I, class V>
  Response(std::in_place_index_t<I> i, V&& v) : v_(i, std::forward<V>(v)) {}
  std::variant<T, ServerErrorResponse> v_;
};

// Steps shared by every reply classification: rejects a status outside 100..999
// ("Invalid HTTP status code: {}"), and decodes every status other than 200 and
// 204 as the server's error document. Returns the reader only for a success.
struct Classified {
  std::optional<http::ResponseReader> success;
  std::optional<ServerErrorResponse> server_error;
};
error::Result<Classified> classify_response(http::HttpResponse reply);

// Sorts one HTTP reply of request type R into R's decoded success reply, the
// server's error document, or an error.
template <Request R>
error::Result<Response<typename R::Response>> deserialize_response_for(
    http::HttpResponse reply) {
  UTIL_ASSIGN_OR_RETURN(Classified classified, classify_response(std::move(reply)));
  if (classified.server_error) {
    return Response<typename R::Response>::error(std::move(*classified.server_error));
  }
  UTIL_ASSIGN_OR_RETURN(auto value,
                        R::deserialize_response(std::move(*classified.success)));
  return Response<typename R::Response>::ok(std::move(value));
}

}  // namespace protocol::messages
