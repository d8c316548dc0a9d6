// Creating and dropping a server table.
#pragma once

#include <cstdint>
#include <vector>

#include "columnar/status.h"
#include "columnar/type.h"
#include "protocol/src/error.h"
#include "protocol/src/http.h"
#include "protocol/src/lib.h"
#include "protocol/src/messages/mod.h"
#include "util/debug.h"

namespace protocol::messages::table_ddl {

// A request on one table: the table's path, the query key and the transaction
// header; the body (if any) is a view of the message's bytes.
http::Request table_request(http::Method method, http::QueryKey key, TxId txid,
                            const TableRef& table, std::span<const uint8_t> body = {});

struct CreateTableRequest {
  using Response = EmptyResponse;

  TxId txid;
  TableRef table;
  std::vector<uint8_t> serialized_schema;  // one Arrow IPC schema message

  // Serialises `schema` as the request body; the Arrow writer's error otherwise.
  static columnar::Result<CreateTableRequest> create(TxId txid, TableRef table,
                                                     const columnar::Schema& schema);

  // The body views `serialized_schema`: the message must outlive the request.
  http::Request serialize() const;
  static error::Result<EmptyResponse> deserialize_response(http::ResponseReader) {
    return EmptyResponse{};
  }

  friend void debug_fmt(util::DebugWriter& w, const CreateTableRequest& r) {
    w.record("CreateTableRequest")
        .field("txid", r.txid)
        .field("table", r.table)
        .field("serialized_schema", r.serialized_schema)
        .finish();
  }
};

struct DropTableRequest {
  using Response = EmptyResponse;

  TxId txid;
  TableRef table;

  http::Request serialize() const;
  static error::Result<EmptyResponse> deserialize_response(http::ResponseReader) {
    return EmptyResponse{};
  }

  friend void debug_fmt(util::DebugWriter& w, const DropTableRequest& r) {
    w.record("DropTableRequest").field("txid", r.txid).field("table", r.table).finish();
  }
};

}  // namespace protocol::messages::table_ddl
