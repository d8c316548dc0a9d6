// Starting, polling and finishing a query on the server's query engine, and the
// value types the query machinery passes around.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "columnar/type.h"
#include "protocol/src/error.h"
#include "protocol/src/http.h"
#include "protocol/src/lib.h"
#include "protocol/src/messages/mod.h"
#include "protocol/src/protobuf.h"
#include "util/debug.h"

namespace protocol::messages::query {

// One started query: the server's request id and the id of the virtual IP
// serving it.
struct QueryId {
  uint64_t request_id = 0;
  uint64_t vip_id = 0;

  // QueryId(req_id = 0x1f, vip_id = 2)
  std::string to_string() const;
  protobuf::QueryId to_proto() const { return {request_id, vip_id}; }
  static QueryId from_proto(const protobuf::QueryId& p) { return {p.req_id, p.vip_id}; }

  friend void debug_fmt(util::DebugWriter& w, const QueryId& id) {
    w.record("QueryId")
        .field("request_id", id.request_id)
        .field("vip_id", id.vip_id)
        .finish();
  }
  friend bool operator==(const QueryId&, const QueryId&) = default;
};

// The opaque id of one result ticket, exactly as the server sent it.
struct TicketId {
  protobuf::Any any;

  friend bool operator==(const TicketId& a, const TicketId& b) {
    return a.any.type_url == b.any.type_url && a.any.value == b.any.value;
  }
  // TicketId(Any { type_url: "..", value: [1, 2] })
  friend void debug_fmt(util::DebugWriter& w, const TicketId& id);
};

// A result ticket and the endpoint that serves it.
struct Ticket {
  TicketId ticket_id;
  std::string endpoint;

  // Ticket { ticket_id: "[A, FF]", endpoint: ".." }
  friend void debug_fmt(util::DebugWriter& w, const Ticket& t);
  friend bool operator==(const Ticket&, const Ticket&) = default;
};

enum class ServerQueryState { Invalid = 0, Init = 1, InProgress = 2, Completed = 3 };
std::string_view variant_name(ServerQueryState state);
inline void debug_fmt(util::DebugWriter& w, ServerQueryState s) {
  w.raw(variant_name(s));
}

// Success (wire code 0) or Error with the non-zero code.
struct ServerQueryStatusCode {
  std::optional<uint32_t> error_code;  // none: Success

  static ServerQueryStatusCode success() { return {}; }
  static ServerQueryStatusCode error(uint32_t code) { return {code}; }
  bool is_success() const { return !error_code.has_value(); }

  friend void debug_fmt(util::DebugWriter& w, const ServerQueryStatusCode& c) {
    if (c.error_code) {
      w.tuple("Error").value(*c.error_code).finish();
    } else {
      w.raw("Success");
    }
  }
  friend bool operator==(const ServerQueryStatusCode&,
                         const ServerQueryStatusCode&) = default;
};

// The server's report on a query.
struct QueryStatus {
  QueryId query_id;
  ServerQueryState state = ServerQueryState::Invalid;
  ServerQueryStatusCode status_code;
  std::string description;
  std::vector<Ticket> tickets;

  static error::Result<QueryStatus> from_proto(const protobuf::QueryStatus& p);

  friend void debug_fmt(util::DebugWriter& w, const QueryStatus& s) {
    w.record("QueryStatus")
        .field("query_id", s.query_id)
        .field("state", s.state)
        .field("status_code", s.status_code)
        .field("description", s.description)
        .field("tickets", s.tickets)
        .finish();
  }
};

// A ticket from its protobuf form: needs an id and at least one endpoint.
error::Result<Ticket> ticket_from_proto(const protobuf::Ticket& p);

enum class SessionOptionScope { UserVariable = 0, SessionSetting = 1 };
inline void debug_fmt(util::DebugWriter& w, SessionOptionScope s) {
  w.raw(s == SessionOptionScope::UserVariable ? "UserVariable" : "SessionSetting");
}

// The value of one session parameter: Int, Double or String.
struct ParamValue {
  std::variant<int64_t, double, std::string> value;

  friend void debug_fmt(util::DebugWriter& w, const ParamValue& p);
  friend bool operator==(const ParamValue&, const ParamValue&) = default;
};

using SessionParameters =
    std::map<std::pair<SessionOptionScope, std::string>, ParamValue>;

enum class FinishQueryReason {
  ReaderDroppedBeforeFinished,
  CanceledByUser,
  InvalidatedForNewQuery,
  ClientError,
  InvalidServerResponse,
  ServerError,
  StreamEnded,
};
// The fixed text sent to the server.
std::string_view reason_text(FinishQueryReason reason);
std::string_view variant_name(FinishQueryReason reason);
inline void debug_fmt(util::DebugWriter& w, FinishQueryReason r) {
  w.raw(variant_name(r));
}

// ---- start query ----

struct StartQueryResponse {
  QueryStatus status;
  bool is_blocking = false;
  columnar::SchemaPtr schema;

  friend void debug_fmt(util::DebugWriter& w, const StartQueryResponse& r);
};

struct StartQueryRequest {
  using Response = StartQueryResponse;

  TxId txid;
  std::string query;
  SessionParameters session_parameters;

  http::Request serialize() const;
  static error::Result<StartQueryResponse> deserialize_response(
      http::ResponseReader reader);

  friend void debug_fmt(util::DebugWriter& w, const StartQueryRequest& r) {
    w.record("StartQueryRequest")
        .field("txid", r.txid)
        .field("query", r.query)
        .field("session_parameters", r.session_parameters)
        .finish();
  }
};

// ---- query status ----

struct GetQueryStatusResponse {
  QueryStatus status;

  friend void debug_fmt(util::DebugWriter& w, const GetQueryStatusResponse& r) {
    w.tuple("GetQueryStatusResponse").value(r.status).finish();
  }
};

struct GetQueryStatusRequest {
  using Response = GetQueryStatusResponse;

  QueryId query_id;

  http::Request serialize() const;
  static error::Result<GetQueryStatusResponse> deserialize_response(
      http::ResponseReader reader);

  friend void debug_fmt(util::DebugWriter& w, const GetQueryStatusRequest& r) {
    w.tuple("GetQueryStatusRequest").value(r.query_id).finish();
  }
};

// ---- finish query ----

struct FinishQueryRequest {
  using Response = EmptyResponse;

  QueryId query_id;
  FinishQueryReason reason = FinishQueryReason::StreamEnded;

  http::Request serialize() const;
  static error::Result<EmptyResponse> deserialize_response(http::ResponseReader) {
    return EmptyResponse{};
  }

  friend void debug_fmt(util::DebugWriter& w, const FinishQueryRequest& r) {
    w.tuple("FinishQueryRequest").value(r.query_id).value(r.reason).finish();
  }
};

// A request with path "/", the query key and a protobuf body, no headers.
http::Request engine_request(http::Method method, http::QueryKey key,
                             std::vector<uint8_t> body);

}  // namespace protocol::messages::query
