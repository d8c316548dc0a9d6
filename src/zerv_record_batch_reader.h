// The streaming result reader of one started query. It owns one keepalive thread,
// which polls the query's status, queues its result tickets and finally sends the
// finish-query request and ends the statement's transaction operation, and three
// fetcher threads, which decode the tickets' data into record batches.
//
//   auto reader = ZervRecordBatchReader::create(client, provider, tx, state,
//                                               std::move(reply), options);
//   while (auto batch = (*reader)->next(); batch.ok() && batch->has_value()) ...
//
// Reading to the end returns the end only after the finish-query request has been
// attempted and the operation ended. Destroying the reader earlier marks the query
// dropped and waits for the keepalive thread in the same way; the fetchers stop on
// their own at their next check. Cancel and invalidation go through the shared
// query state (SharedQueryState::canceled_by_user / invalidate) from any thread;
// the reader then reports the end of the query as an error, with the Cancelled
// code after a cancel.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "columnar/reader.h"
#include "columnar/status.h"
#include "protocol/src/messages/query.h"
#include "src/adbc/shared_transaction_context.h"
#include "src/client/error.h"
#include "src/client/provider.h"
#include "src/client/zerv/client.h"
#include "src/named_thread.h"
#include "src/query_state.h"
#include "src/stream_assembler.h"
#include "src/work_queue.h"
#include "util/debug.h"
#include "util/io.h"
#include "util/result.h"

namespace zerv_record_batch_reader {

struct Options {
  std::optional<uint64_t> query_timeout_secs;

  friend void debug_fmt(util::DebugWriter& w, const Options& o) {
    w.record("Options").field("query_timeout_secs", o.query_timeout_secs).finish();
  }
};

// Why a reader could not be built.
class Error {
 public:
  enum class Kind {
    QueryStatusIsNotSuccess,
    DataFetchingFailedToStart,
    FailedToSpawnKeepaliveThread,
    SchemaSerialization,
    EarlyTicketsNotExpected,
  };

  static Error query_status_is_not_success(uint32_t code);
  static Error data_fetching_failed_to_start(std::string arrow_error_text);
  static Error failed_to_spawn_keepalive_thread(
      const protocol::messages::query::QueryId& query_id, const util::IoError& error);
  static Error schema_serialization(columnar::Error cause);
  static Error early_tickets_not_expected();

  Kind kind() const { return kind_; }
  std::string to_string() const { return text_; }
  // The Arrow error under SchemaSerialization.
  const std::optional<columnar::Error>& cause() const { return cause_; }
  // True when the keepalive thread had already started: the query has then been
  // finished on the server (reason ClientError) and the transaction operation
  // ended as failed, so the caller sends no finish-query request of its own and
  // does not end the operation again.
  bool query_finished() const { return kind_ == Kind::DataFetchingFailedToStart; }

  friend void debug_fmt(util::DebugWriter& w, const Error& e);

 private:
  Error(Kind kind, std::string text, std::optional<columnar::Error> cause = std::nullopt)
      : kind_(kind), text_(std::move(text)), cause_(std::move(cause)) {}

  Kind kind_;
  std::string text_;
  std::optional<columnar::Error> cause_;
};

// The keepalive thread's result, which nobody reports (it is only logged).
struct KeepaliveThreadError {
  enum class Kind { QueryState, FinishQuery, EndOperation };
  Kind kind;
  std::string text;
};

class ZervRecordBatchReader final : public columnar::RecordBatchReader {
 public:
  // Checks the start-query reply, then starts the keepalive thread and the three
  // fetcher threads. `state` is the query's state, in progress with tickets
  // pending; `transaction` the statement's operation handle, ended by the
  // keepalive thread.
  static util::Result<std::unique_ptr<ZervRecordBatchReader>, Error> create(
      client::zerv::Client client, client::provider::ClientProvider provider,
      adbc::shared_transaction_context::SharedTransactionManager transaction,
      query_state::SharedQueryState state,
      protocol::messages::query::StartQueryResponse reply, Options options);

  ~ZervRecordBatchReader() override;
  ZervRecordBatchReader(const ZervRecordBatchReader&) = delete;
  ZervRecordBatchReader& operator=(const ZervRecordBatchReader&) = delete;

  columnar::SchemaPtr schema() override { return schema_; }
  // The next batch, an error, or the end (nullopt), again after the end.
  columnar::Result<std::optional<columnar::RecordBatch>> next() override;

  const query_state::SharedQueryState& state() const { return state_; }

 private:
  ZervRecordBatchReader(stream_assembler::ParallelRecordBatchReader parallel,
                        columnar::SchemaPtr schema, query_state::SharedQueryState state,
                        named_thread::NamedThread keepalive)
      : parallel_(std::move(parallel)),
        schema_(std::move(schema)),
        state_(std::move(state)),
        keepalive_(std::move(keepalive)) {}

  stream_assembler::ParallelRecordBatchReader parallel_;
  columnar::SchemaPtr schema_;
  query_state::SharedQueryState state_;
  named_thread::NamedThread keepalive_;  // joinable until joined or released
};

// The keepalive thread's body: polls until the query leaves its in-progress
// state, then sends finish-query with the matching reason and ends the operation.
util::Result<void, KeepaliveThreadError> start_keepalive_thread(
    client::zerv::Client client, client::provider::ClientProvider provider,
    adbc::shared_transaction_context::SharedTransactionManager transaction,
    work_queue::WorkEnqueuer enqueuer, query_state::SharedQueryState state);

}  // namespace zerv_record_batch_reader
