// The ADBC statement as its connection creates it: the connection's transaction
// operation handle, endpoint provider and session parameters. Configuration and
// execution answer NOT_IMPLEMENTED for now.
#pragma once

#include "capi/objects.h"
#include "protocol/src/messages/query.h"
#include "src/adbc/shared_transaction_context.h"
#include "src/client/provider.h"

namespace adbc::statement {

class ZervStatement final : public capi::Statement {
 public:
  // What a statement takes from its connection when it is created.
  struct Parts {
    // A new operation handle of the connection's manager: Manual shares the
    // connection's transaction, Auto has a slot of its own, External the id.
    shared_transaction_context::SharedTransactionManager tx;
    client::provider::ClientProvider client_provider;
    // The connection's parameters at creation; later changes do not reach it.
    protocol::messages::query::SessionParameters session_parameters;
    // Bound data goes through the DuckDB list conversion.
    bool duckdb_conversion = false;
  };
  explicit ZervStatement(Parts parts) : parts_(std::move(parts)) {}

  const shared_transaction_context::SharedTransactionManager& tx() const { return parts_.tx; }
  const client::provider::ClientProvider& client_provider() const {
    return parts_.client_provider;
  }
  const protocol::messages::query::SessionParameters& session_parameters() const {
    return parts_.session_parameters;
  }
  bool duckdb_conversion() const { return parts_.duckdb_conversion; }

 private:
  Parts parts_;
};

}  // namespace adbc::statement
