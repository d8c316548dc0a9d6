/*
 * Builds the HTTP requests that create or drop a table; both share table_request, which fills the
 * path from the table, the transaction headers and the query key, so only the method, key and body
 * differ.
 */
#include "protocol/src/messages/table_ddl.h"

#include "protocol/src/arrow.h"
#include "protocol/src/messages/transaction.h"

namespace protocol::messages::table_ddl {

http::Request table_request(http::Method method, http::QueryKey key, TxId txid,
                            const TableRef& table, std::span<const uint8_t> body) {
  http::Request request;
  request.path = table.path();
  // Not a copy: the request points at the caller's bytes, and the default empty span gives Drop no
  // body.
  request.body = http::Body::view(body);
  request.method = method;
  request.headers = transaction::tx_headers(txid);
  request.query_key = key;
  return request;
}

columnar::Result<CreateTableRequest> CreateTableRequest::create(
    TxId txid, TableRef table, const columnar::Schema& schema) {
  auto bytes = arrow::schema_to_bytes(schema);
  if (!bytes.ok()) return util::Err{std::move(bytes).error()};
  return CreateTableRequest{txid, std::move(table), std::move(bytes).value()};
}

http::Request CreateTableRequest::serialize() const {
  return table_request(http::Method::Post, http::QueryKey::Table, txid, table,
                       serialized_schema);
}

http::Request DropTableRequest::serialize() const {
  return table_request(http::Method::Delete, http::QueryKey::Table, txid, table);
}

}  // namespace protocol::messages::table_ddl
