// Bulk ingestion: the update of a statement configured for ingestion. The bound
// record batches go into a server table that is first checked, created or
// replaced as the ingest mode says, all inside one single-use transaction of the
// connection's transaction manager.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "columnar/reader.h"
#include "protocol/src/lib.h"
#include "src/adbc/error.h"
#include "src/adbc/operation.h"
#include "src/adbc/shared_transaction_context.h"
#include "src/adbc/statement.h"
#include "src/client/provider.h"
#include "src/client/zerv/client.h"
#include "util/debug.h"

namespace adbc::bulk_ingest {

using statement::IngestMode;

// A validated ingestion: the target table, the mode and the bound data.
struct ReadyIngestion {
  protocol::TableRef table_ref;
  IngestMode mode = IngestMode::Create;
  std::unique_ptr<columnar::RecordBatchReader> data;

  // ReadyIngestion { table_ref: .., mode: .., data_schema: .. }
  friend void debug_fmt(util::DebugWriter& w, const ReadyIngestion& r);
};

// The update of an Ingest statement: checks that the table is fully qualified,
// takes the bound data out of `builder` (the rest of it stays), picks one client
// of `provider` and runs execute_ingestion as the work of `operation`, which
// decides how it ends and what the host is told. The row count is the number of
// rows sent.
error::Result<std::optional<int64_t>> execute_update(
    statement::IngestBuilder& builder, operation::Operation& operation,
    const client::provider::ClientProvider& provider);

// Prepares the table as the mode says (check, drop, create) within `txid` and
// sends every batch of the bound data; returns the total number of rows sent.
// The bound data is released on every return.
error::Result<int64_t> execute_ingestion(const client::zerv::Client& client,
                                         protocol::TxId txid, ReadyIngestion ingestion);

}  // namespace adbc::bulk_ingest
