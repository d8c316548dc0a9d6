// Inserting rows (one Arrow IPC stream) into a server table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/src/error.h"
#include "protocol/src/http.h"
#include "protocol/src/lib.h"
#include "protocol/src/messages/mod.h"
#include "util/debug.h"

namespace protocol::messages::ingest {

struct InsertRowsRequest {
  using Response = EmptyResponse;

  TxId txid;
  TableRef table;
  std::vector<uint8_t> payload;  // one Arrow IPC stream
  // The payload's lower-case hex SHA-256 when computed ahead; empty: computed
  // when the request is signed.
  std::string payload_hash = {};

  // The body views `payload`: the message must outlive the request.
  http::Request serialize() const;
  static error::Result<EmptyResponse> deserialize_response(http::ResponseReader) {
    return EmptyResponse{};
  }

  // The payload never reaches a log: InsertRowsRequest { txid: .., table: .., .. }
  friend void debug_fmt(util::DebugWriter& w, const InsertRowsRequest& r) {
    w.record("InsertRowsRequest")
        .field("txid", r.txid)
        .field("table", r.table)
        .finish_non_exhaustive();
  }
};

}  // namespace protocol::messages::ingest
