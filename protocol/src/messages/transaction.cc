/*
 * Builds the HTTP requests that start, commit and roll back a server transaction, and reads the
 * new id from the start reply. All three go to the root path with the Transaction query key and
 * differ only by method.
 */
#include "protocol/src/messages/transaction.h"

namespace protocol::messages::transaction {
namespace {

http::Request transaction_request(http::Method method) {
  return http::Request::to_root(method, http::QueryKey::Transaction);
}

}  // namespace

http::Headers tx_headers(TxId txid) {
  return {{http::Header::TxId, txid.header_value()}};
}

http::Request StartTransactionRequest::serialize() const {
  return transaction_request(http::Method::Post);
}

error::Result<StartTransactionResponse> StartTransactionRequest::deserialize_response(
    http::ResponseReader reader) {
  // If the header is missing or cannot be parsed, the reader's error is returned as is and no
  // response is built.
  UTIL_ASSIGN_OR_RETURN(uint64_t id, reader.parse_header_u64(http::Header::TxId));
  return StartTransactionResponse{TxId{id}};
}

http::Request CommitTransactionRequest::serialize() const {
  http::Request request = transaction_request(http::Method::Put);
  // Assignment replaces any headers the base request carried, leaving only the transaction id
  // header.
  request.headers = tx_headers(txid);
  return request;
}

http::Request RollbackTransactionRequest::serialize() const {
  http::Request request = transaction_request(http::Method::Delete);
  request.headers = tx_headers(txid);
  return request;
}

}  // namespace protocol::messages::transaction
