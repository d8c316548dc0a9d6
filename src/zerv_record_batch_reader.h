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
// attempted and the operation ended; what the operation decides takes the place
// of the end when it did not succeed (a cancel that came first, a failed
// commit). After a cancel the waiting host gets its thread back shortly, the
// operation's end going on without it.
// Destroying the reader earlier marks the query dropped, aborts its requests in
// flight and waits for the keepalive thread in the same way, a few seconds at
// most; the fetchers stop on their own. Cancel and invalidation go through the
// shared query state (SharedQueryState::canceled_by_user / invalidate) from any
// thread; the reader then reports the end of the query as an error, at once and
// with the Cancelled code after a cancel.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "columnar/reader.h"
#include "columnar/status.h"
#include "protocol/src/messages/query.h"
#include "src/adbc/operation.h"
#include "src/client/error.h"
#include "src/client/provider.h"
#include "src/client/zerv/client.h"
#include "src/named_thread.h"
#include "src/query_state.h"
#include "src/stream_assembler.h"
#include "src/work_queue.h"
#include "util/abort_deadline.h"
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

// The keepalive thread's failures, which are only logged.
struct KeepaliveThreadError {
  enum class Kind { QueryState, FinishQuery, EndOperation };
  Kind kind;
  std::string text;
};

// How the keepalive thread ended: its first failure, if any.
struct KeepaliveEnd {
  std::optional<KeepaliveThreadError> error;
};

class ZervRecordBatchReader final : public columnar::RecordBatchReader {
 public:
  // Checks the start-query reply, then starts the keepalive thread and the three
  // fetcher threads. `state` is the query's state, in progress with tickets
  // pending; `operation` the statement's operation, ended by the keepalive
  // thread.
  // `released` takes the threads that the reader does not join (see the
  // destructor); without it they end on their own.
  static util::Result<std::unique_ptr<ZervRecordBatchReader>, Error> create(
      client::zerv::Client client, client::provider::ClientProvider provider,
      std::shared_ptr<adbc::operation::Operation> operation,
      query_state::SharedQueryState state,
      protocol::messages::query::StartQueryResponse reply, Options options,
      named_thread::SharedReleasedThreads released = nullptr);

  // Before the end of the stream: marks the query dropped, gives up its requests
  // still in flight, and waits for the keepalive thread's finish-query request and
  // end of the transaction operation, a few seconds at most (what could not be
  // sent in that time is given up and logged). The fetchers are not waited for:
  // they stop on their own, and `released` keeps them.
  ~ZervRecordBatchReader() override;
  ZervRecordBatchReader(const ZervRecordBatchReader&) = delete;
  ZervRecordBatchReader& operator=(const ZervRecordBatchReader&) = delete;

  columnar::SchemaPtr schema() override { return schema_; }
  // The next batch, an error, or the end (nullopt), again after the end. When the
  // operation did not succeed after a normal end (a failed commit, a cancel that
  // came first) that failure comes instead of the end, every time.
  columnar::Result<std::optional<columnar::RecordBatch>> next() override;

  const query_state::SharedQueryState& state() const { return state_; }

 private:
  struct Keepalive {
    named_thread::NamedThread thread;
    // Written by the thread as it ends; read only after joining it.
    std::shared_ptr<const KeepaliveEnd> end;
  };
  ZervRecordBatchReader(
      named_thread::SharedReleasedThreads released,
      stream_assembler::ParallelRecordBatchReader parallel, columnar::SchemaPtr schema,
      query_state::SharedQueryState state,
      std::shared_ptr<adbc::operation::Operation> operation, Keepalive keepalive)
      : released_(std::move(released)),
        parallel_(std::move(parallel)),
        schema_(std::move(schema)),
        state_(std::move(state)),
        operation_(std::move(operation)),
        keepalive_(std::move(keepalive.thread)),
        keepalive_end_(std::move(keepalive.end)) {}

  // The answer that takes the place of the end of the stream, once the keepalive
  // thread has ended the query (or a cancel stopped the wait).
  columnar::Result<std::optional<columnar::RecordBatch>> finish_stream();
  // Waits for the keepalive thread as `waiter` may; whether it has ended.
  bool wait_for_keepalive(adbc::operation::Operation::Waiter waiter);
  // Lets a keepalive thread that is still ending the query run on (it gives up
  // at its ending deadline); the released-threads collector joins it later.
  void hand_off_keepalive();
  void end_on_drop();

  // First, so that it goes last: the fetchers it keeps can then see the channel
  // closed.
  named_thread::SharedReleasedThreads released_;
  stream_assembler::ParallelRecordBatchReader parallel_;
  columnar::SchemaPtr schema_;
  query_state::SharedQueryState state_;
  std::shared_ptr<adbc::operation::Operation> operation_;
  named_thread::NamedThread keepalive_;  // joinable until joined or released
  std::shared_ptr<const KeepaliveEnd> keepalive_end_;
  // What came in place of the end of the stream, given again when asked again.
  std::optional<columnar::Result<std::optional<columnar::RecordBatch>>> final_;
};

// The keepalive thread's body: polls until the query leaves its in-progress
// state, then sends finish-query with the matching reason and ends the operation
// (within the operation's ending deadline; what fails goes to the background).
KeepaliveEnd start_keepalive_thread(client::zerv::Client client,
                                    client::provider::ClientProvider provider,
                                    adbc::operation::Operation& operation,
                                    work_queue::WorkEnqueuer enqueuer,
                                    query_state::SharedQueryState state);

}  // namespace zerv_record_batch_reader
