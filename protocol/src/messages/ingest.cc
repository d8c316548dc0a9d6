/*
 * Serializes a row insert as a POST table request with the Arrow payload as body, and passes along
 * any precomputed payload hash.
 */
#include "protocol/src/messages/ingest.h"

#include "protocol/src/messages/table_ddl.h"

namespace protocol::messages::ingest {

http::Request InsertRowsRequest::serialize() const {
  http::Request request = table_ddl::table_request(
      http::Method::Post, http::QueryKey::Rows, txid, table, payload);
  // An empty hash is copied as is, and signing then computes it from the body.
  request.payload_hash = payload_hash;
  return request;
}

}  // namespace protocol::messages::ingest
