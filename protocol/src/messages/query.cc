/*
 * Converts between query-engine messages and their protobuf forms. It builds the start, status and
 * finish requests, which are all sent to the engine root with an owned protobuf body. It decodes
 * the start and status replies into a QueryStatus with its tickets, failing on the first missing
 * required field. It also supplies the names, reason texts and debug forms of the enums.
 */
#include "protocol/src/messages/query.h"

#include <fmt/format.h>

#include "protocol/src/arrow.h"

namespace protocol::messages::query {
namespace {

// Indexed by the ServerQueryState value. from_proto admits only codes 0 to 3, which matches these
// four entries.
constexpr std::string_view kStateNames[] = {"Invalid", "Init", "InProgress", "Completed"};

struct ReasonInfo {
  std::string_view variant;
  std::string_view text;
};
// Each entry holds the debug variant name and the reason text sent to the server. The table is
// indexed by the FinishQueryReason value, so its order must follow the enum.
constexpr ReasonInfo kReasons[] = {
    {"ReaderDroppedBeforeFinished", "Reader was dropped before end of stream"},
    {"CanceledByUser", "Query was canceled by user"},
    {"InvalidatedForNewQuery", "Query was invalidated due to user calling execute again"},
    {"ClientError", "Client experienced an error"},
    {"InvalidServerResponse", "Server returned an invalid response"},
    {"ServerError", "Server returned an error"},
    {"StreamEnded", "Reached end of stream"},
};

error::Error missing(std::string_view what) {
  return error::Error::decode("Protobuf missing field: '" + std::string(what) + "'");
}

// key.first is the scope and key.second the option name. Whichever alternative the parameter holds
// is assigned to the option value.
protobuf::SessionOption session_option(
    const std::pair<SessionOptionScope, std::string>& key, const ParamValue& value) {
  protobuf::SessionOption option;
  option.name = key.second;
  std::visit([&](const auto& v) { option.value = v; }, value.value);
  option.scope = static_cast<uint32_t>(key.first);
  return option;
}

}  // namespace

std::string QueryId::to_string() const {
  // The request id is printed in hex with a 0x prefix, so 255 appears as 0xff, and vip_id is
  // printed in decimal.
  return fmt::format("QueryId(req_id = {:#x}, vip_id = {})", request_id, vip_id);
}

void debug_fmt(util::DebugWriter& w, const TicketId& id) {
  w.tuple("TicketId")
      .value(util::DebugWith{[&id](util::DebugWriter& out) {
        out.record("Any")
            .field("type_url", id.any.type_url)
            .field("value", id.any.value)
            .finish();
      }})
      .finish();
}

void debug_fmt(util::DebugWriter& w, const Ticket& t) {
  // Each element is printed in upper-case hex without padding, so elements 10 and 11 appear as
  // "[A, B]".
  std::string hex = "[";
  for (size_t i = 0; i < t.ticket_id.any.value.size(); ++i) {
    if (i > 0) hex += ", ";
    hex += fmt::format("{:X}", t.ticket_id.any.value[i]);
  }
  hex += "]";
  w.record("Ticket").field("ticket_id", hex).field("endpoint", t.endpoint).finish();
}

std::string_view variant_name(ServerQueryState state) {
  return kStateNames[static_cast<int>(state)];
}

void debug_fmt(util::DebugWriter& w, const ParamValue& p) {
  // Indexed by the variant's alternative: 0 is Int, 1 is Double, 2 is String.
  static constexpr std::string_view kNames[] = {"Int", "Double", "String"};
  std::visit([&](const auto& v) { w.tuple(kNames[p.value.index()]).value(v).finish(); },
             p.value);
}

std::string_view reason_text(FinishQueryReason reason) {
  return kReasons[static_cast<int>(reason)].text;
}
std::string_view variant_name(FinishQueryReason reason) {
  return kReasons[static_cast<int>(reason)].variant;
}

error::Result<Ticket> ticket_from_proto(const protobuf::Ticket& p) {
  // The ticket id is required and at least one endpoint must exist. Only the first endpoint's URI
  // is kept, and any others are dropped.
  if (!p.ticket_id) return util::Err{missing("Ticket::TicketId")};
  if (p.endpoints.empty()) {
    return util::Err{error::Error::decode("Ticket must contain at least one endpoint")};
  }
  return Ticket{TicketId{*p.ticket_id}, p.endpoints.front().uri};
}

error::Result<QueryStatus> QueryStatus::from_proto(const protobuf::QueryStatus& p) {
  QueryStatus status;
  if (!p.state) return util::Err{missing("QueryStatus::QueryState")};
  const auto state_code = static_cast<uint32_t>(*p.state);
  // Codes 4 and above are rejected, so the cast below always names one of the four states and
  // variant_name stays inside kStateNames.
  if (state_code >= 4) {
    return util::Err{error::Error::decode("Unknown ServerQueryState code: " +
                                          std::to_string(state_code))};
  }
  status.state = static_cast<ServerQueryState>(state_code);
  if (!p.status_code) return util::Err{missing("QueryStatus::StatusCode")};
  // A status code of 0 leaves status_code at its default, and any other value becomes an error
  // code.
  if (*p.status_code != 0) {
    status.status_code =
        ServerQueryStatusCode::error(static_cast<uint32_t>(*p.status_code));
  }
  // A missing description is not an error and gets this fixed text instead.
  status.description = p.description.value_or("Description not provided");
  if (!p.query_id) return util::Err{missing("QueryStatus::QueryId")};
  status.query_id = QueryId::from_proto(*p.query_id);
  status.tickets.reserve(p.tickets.size());
  // One malformed ticket fails the whole status.
  for (const auto& ticket : p.tickets) {
    UTIL_ASSIGN_OR_RETURN(Ticket converted, ticket_from_proto(ticket));
    status.tickets.push_back(std::move(converted));
  }
  return status;
}

void debug_fmt(util::DebugWriter& w, const StartQueryResponse& r) {
  w.record("StartQueryResponse")
      .field("status", r.status)
      .field("is_blocking", r.is_blocking)
      .field("schema", util::DebugWith{[&r](util::DebugWriter& out) {
               if (r.schema) {
                 out.tuple("Schema").value(r.schema->to_string()).finish();
               } else {
                 out.raw("None");
               }
             }})
      .finish();
}

http::Request engine_request(http::Method method, http::QueryKey key,
                             std::vector<uint8_t> body) {
  return http::Request::to_root(method, key, http::Body::owned(std::move(body)));
}

http::Request StartQueryRequest::serialize() const {
  protobuf::StartQueryRequest message;
  // Each session parameter becomes one SessionOption, added in the map's iteration order.
  for (const auto& [key, value] : session_parameters) {
    message.session_options.push_back(session_option(key, value));
  }
  message.txid = txid.value;
  message.sql = query;
  return engine_request(http::Method::Post, http::QueryKey::RunQuery,
                        protobuf::encode(message));
}

error::Result<StartQueryResponse> StartQueryRequest::deserialize_response(
    http::ResponseReader reader) {
  UTIL_ASSIGN_OR_RETURN(auto body, std::move(reader).into_bytes());
  UTIL_ASSIGN_OR_RETURN(auto message,
                        protobuf::decode<protobuf::StartQueryResponse>(body));
  // The schema is decoded before the status is checked, so an invalid schema is reported even when
  // the status is also missing.
  auto schema = arrow::read_schema_message(message.arrow_schema);
  if (!schema.ok())
    return util::Err{arrow::invalid_schema_error(std::move(schema).error())};
  if (!message.status) return util::Err{missing("QueryStatus")};
  UTIL_ASSIGN_OR_RETURN(auto status, QueryStatus::from_proto(*message.status));
  return StartQueryResponse{std::move(status), message.is_blocking,
                            std::move(schema).value()};
}

http::Request GetQueryStatusRequest::serialize() const {
  protobuf::GetQueryStatusRequest message;
  message.query_id = query_id.to_proto();
  return engine_request(http::Method::Post, http::QueryKey::QueryStatus,
                        protobuf::encode(message));
}

error::Result<GetQueryStatusResponse> GetQueryStatusRequest::deserialize_response(
    http::ResponseReader reader) {
  UTIL_ASSIGN_OR_RETURN(auto body, std::move(reader).into_bytes());
  UTIL_ASSIGN_OR_RETURN(auto message,
                        protobuf::decode<protobuf::GetQueryStatusResponse>(body));
  if (!message.status) return util::Err{missing("QueryStatus")};
  UTIL_ASSIGN_OR_RETURN(auto status, QueryStatus::from_proto(*message.status));
  return GetQueryStatusResponse{std::move(status)};
}

http::Request FinishQueryRequest::serialize() const {
  protobuf::FinishQueryRequest message;
  message.query_id = query_id.to_proto();
  // The server receives the readable reason text from kReasons, not the variant name.
  message.reason = protobuf::Reason{std::string(reason_text(reason))};
  return engine_request(http::Method::Delete, http::QueryKey::RunQuery,
                        protobuf::encode(message));
}

}  // namespace protocol::messages::query
