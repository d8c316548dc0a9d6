// Fetching and releasing the result chunks of a query's tickets.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "protocol/src/error.h"
#include "protocol/src/http.h"
#include "protocol/src/messages/mod.h"
#include "protocol/src/messages/query.h"
#include "util/debug.h"
#include "util/io.h"

namespace protocol::messages::data {

using query::QueryId;
using query::TicketId;

// The largest protobuf prefix of a data reply that is read ("tabular-protobuf-
// size"); the prefix holds two small fields, so anything larger is refused
// before it is allocated.
inline constexpr uint64_t kMaxProtobufPrefixBytes = 64 * 1024;

// The reply to a data request. `batches_reader` is the rest of the reply body:
// Arrow IPC record-batch messages without a schema message.
struct GetDataResponse {
  std::optional<uint64_t> next_offset;  // none: the ticket has no further chunk
  bool no_batches = false;
  std::unique_ptr<util::InputStream> batches_reader;

  friend void debug_fmt(util::DebugWriter& w, const GetDataResponse& r) {
    w.record("GetDataResponse")
        .field("next_offset", r.next_offset)
        .field("no_batches", r.no_batches)
        .field("batches_reader", util::DebugRaw{"<byte stream>"})
        .finish();
  }
};

struct GetDataRequest {
  using Response = GetDataResponse;

  QueryId query_id;
  TicketId ticket_id;
  uint64_t offset = 0;
  std::chrono::nanoseconds timeout{0};  // sent in whole seconds

  http::Request serialize() const;
  // Reads the protobuf prefix named by "tabular-protobuf-size" and leaves the
  // stream positioned just after it.
  static error::Result<GetDataResponse> deserialize_response(http::ResponseReader reader);

  friend void debug_fmt(util::DebugWriter& w, const GetDataRequest& r) {
    w.record("GetDataRequest")
        .field("query_id", r.query_id)
        .field("ticket_id", r.ticket_id)
        .field("offset", r.offset)
        .field("timeout", r.timeout)
        .finish();
  }
};

struct FinishDataRequest {
  using Response = EmptyResponse;

  QueryId query_id;
  TicketId ticket_id;

  http::Request serialize() const;
  static error::Result<EmptyResponse> deserialize_response(http::ResponseReader) {
    return EmptyResponse{};
  }

  friend void debug_fmt(util::DebugWriter& w, const FinishDataRequest& r) {
    w.record("FinishDataRequest")
        .field("query_id", r.query_id)
        .field("ticket_id", r.ticket_id)
        .finish();
  }
};

}  // namespace protocol::messages::data
