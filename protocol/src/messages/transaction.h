// Starting, committing and rolling back a server transaction.
#pragma once

#include "protocol/src/error.h"
#include "protocol/src/http.h"
#include "protocol/src/lib.h"
#include "protocol/src/messages/mod.h"
#include "util/debug.h"

namespace protocol::messages::transaction {

// The header map of every request bound to a transaction: "tabular-txid" with
// the id in decimal.
http::Headers tx_headers(TxId txid);

struct StartTransactionResponse {
  TxId txid;

  friend void debug_fmt(util::DebugWriter& w, const StartTransactionResponse& r) {
    w.tuple("StartTransactionResponse").value(r.txid).finish();
  }
};

struct StartTransactionRequest {
  using Response = StartTransactionResponse;
  http::Request serialize() const;
  // The new id from the reply header "tabular-txid"; the body is not read.
  static error::Result<StartTransactionResponse> deserialize_response(
      http::ResponseReader reader);
  friend void debug_fmt(util::DebugWriter& w, const StartTransactionRequest&) {
    w.raw("StartTransactionRequest");
  }
};

struct CommitTransactionRequest {
  using Response = EmptyResponse;
  TxId txid;
  http::Request serialize() const;
  static error::Result<EmptyResponse> deserialize_response(http::ResponseReader) {
    return EmptyResponse{};
  }
  friend void debug_fmt(util::DebugWriter& w, const CommitTransactionRequest& r) {
    w.tuple("CommitTransactionRequest").value(r.txid).finish();
  }
};

struct RollbackTransactionRequest {
  using Response = EmptyResponse;
  TxId txid;
  http::Request serialize() const;
  static error::Result<EmptyResponse> deserialize_response(http::ResponseReader) {
    return EmptyResponse{};
  }
  friend void debug_fmt(util::DebugWriter& w, const RollbackTransactionRequest& r) {
    w.tuple("RollbackTransactionRequest").value(r.txid).finish();
  }
};

}  // namespace protocol::messages::transaction
