// The query-engine protobuf messages (package verodo.queryengine.protocol, see
// protocol/proto/queryengine.proto) and a strict proto3 codec for them.
//
// The decoder is stricter than general-purpose parsers in ways the driver relies
// on: a known field with the wrong wire type fails, every string must be UTF-8,
// optional scalars keep "absent" apart from zero, and errors name the path of
// (message, field) pairs from the failing field outwards.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "protocol/src/error.h"
#include "util/debug.h"
#include "util/result.h"

namespace protocol::protobuf {

// ---- shared small messages ----

struct QueryId {
  uint64_t req_id = 0;
  uint64_t vip_id = 0;
};

struct Offset {
  uint64_t record_batch_id = 0;
};

// google.protobuf.Any
struct Any {
  std::string type_url;
  std::vector<uint8_t> value;
};

struct Reason {
  std::string text;
};

// ---- requests ----

struct SessionOption {
  std::string name;
  // oneof value: string_value (2), int_value (4, sfixed64), double_value (5)
  std::variant<std::monostate, std::string, int64_t, double> value;
  uint32_t scope = 0;  // 0 user variable, 1 session setting
};

struct StartQueryRequest {
  std::vector<SessionOption> session_options;
  std::optional<uint64_t> txid;
  std::optional<std::string> sql;  // oneof query
};

struct GetQueryStatusRequest {
  std::optional<QueryId> query_id;
};

struct FinishQueryRequest {
  std::optional<QueryId> query_id;
  std::optional<Reason> reason;
};

struct GetDataRequest {
  std::optional<QueryId> query_id;
  std::optional<Offset> offset;  // field 3
  uint64_t timeout = 0;          // field 4, seconds
  std::optional<Any> ticket_id;  // field 7
};

struct FinishDataRequest {
  std::optional<QueryId> query_id;
  std::optional<Reason> reason;  // field 3
  std::optional<Any> ticket_id;  // field 5
};

// ---- replies ----

struct Endpoint {
  std::string uri;
};

struct Ticket {
  std::vector<Endpoint> endpoints;  // field 2
  std::optional<Any> ticket_id;     // field 4
};

struct QueryStatus {
  std::optional<QueryId> query_id;  // 1
  // 2 start_time and 3 metrics are checked and dropped
  std::vector<Ticket> tickets;             // 4
  std::optional<int32_t> status_code;      // 5
  std::optional<std::string> description;  // 6
  std::optional<int32_t> state;            // 7
};

struct StartQueryResponse {
  std::optional<QueryStatus> status;
  std::vector<uint8_t> arrow_schema;
  bool is_blocking = false;
};

struct GetQueryStatusResponse {
  std::optional<QueryStatus> status;
};

struct GetDataResponse {
  std::optional<Offset> next;
  std::optional<bool> empty_stream;
};

struct VipRange {
  std::string base;
  uint32_t count = 0;
};

struct CnodeVips {
  uint32_t env_id = 0;
  std::vector<VipRange> vip_ranges;
};

struct GetCapabilitiesResponse {
  std::string server_version;
  bool supports_session_options = false;
  std::vector<CnodeVips> vips_per_cnode;
};

// ---- codec ----

// The decoder's error: a description and the (message, field) path from the
// failing field outwards.
struct DecodeError {
  std::string description;
  std::vector<std::pair<std::string_view, std::string_view>> stack;

  // "failed to decode Protobuf message: QueryStatus.state: ...: description"
  std::string to_string() const;
  // DecodeError { description: "..", stack: [("QueryStatus", "state"), ..] }
  friend void debug_fmt(util::DebugWriter& w, const DecodeError& e);
};

// The standard encoding of a request message, fields in ascending order.
std::vector<uint8_t> encode(const StartQueryRequest& m);
std::vector<uint8_t> encode(const GetQueryStatusRequest& m);
std::vector<uint8_t> encode(const FinishQueryRequest& m);
std::vector<uint8_t> encode(const GetDataRequest& m);
std::vector<uint8_t> encode(const FinishDataRequest& m);

// Decodes a whole buffer as one message of a reply type; the codec's own error.
template <class T>
util::Result<T, DecodeError> decode_message(std::span<const uint8_t> bytes);

// Decodes a whole buffer as one message; failure: Decode "Failed to decode
// protobuf" with the decoder's error as cause.
template <class T>
error::Result<T> decode(std::span<const uint8_t> bytes) {
  auto decoded = decode_message<T>(bytes);
  if (!decoded.ok()) {
    return util::Err{error::Error::decode("Failed to decode protobuf", decoded.error())};
  }
  return std::move(decoded).value();
}

extern template util::Result<StartQueryResponse, DecodeError> decode_message(
    std::span<const uint8_t>);
extern template util::Result<GetQueryStatusResponse, DecodeError> decode_message(
    std::span<const uint8_t>);
extern template util::Result<GetDataResponse, DecodeError> decode_message(
    std::span<const uint8_t>);
extern template util::Result<GetCapabilitiesResponse, DecodeError> decode_message(
    std::span<const uint8_t>);

}  // namespace protocol::protobuf
