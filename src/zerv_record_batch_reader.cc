/*
 * Builds and runs the streaming reader for one started query. `create` checks the start-query
 * reply, serializes its schema and makes a work queue. It then starts a keepalive thread and three
 * fetcher threads. The keepalive thread polls the query's status, puts result tickets on the
 * queue, and once the shared query state is finished it sends finish-query and ends the operation.
 * The fetchers take tickets from the queue and send decoded batches over a one-slot channel, which
 * `next()` reads through the parallel reader. Every thread reads and writes the same
 * SharedQueryState. The end of the stream, or the reader's destruction, waits for the keepalive
 * thread, or hands it to the released-threads collector.
 */
#include "src/zerv_record_batch_reader.h"

#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "arrow_utils/arrow_utils.h"
#include "logging/log.h"
#include "src/channel.h"
#include "src/client/query_aware_client.h"

namespace zerv_record_batch_reader {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using protocol::messages::query::FinishQueryReason;
using protocol::messages::query::QueryId;
using protocol::messages::query::ServerQueryState;
using query_state::SharedQueryState;

constexpr std::string_view kTarget = LOGGING_TARGET("zerv_record_batch_reader");
// Number of fetcher threads that spawn_fetchers starts, each with its own worker over its own copy
// of the chunk provider.
constexpr int kFetcherThreads = 3;
// Lower bound on one status poll: a reply that came back in 4ms is followed by a 6ms pause, one
// that took 12ms gets none.
constexpr auto kMinPollCycle = 10ms;
// Extra pause after every successful poll, so even slow replies never send requests back to back.
constexpr auto kPollPause = 1ms;
// Keepalive log lines are limited to one per second, however fast the loop polls.
constexpr auto kKeepaliveLogInterval = 1s;

// ---- keepalive ----

// Runs the keepalive loop's steps; each returns false when a poisoned query state
// ends the thread.
class Keepalive {
 public:
  Keepalive(client::zerv::Client client, client::provider::ClientProvider provider,
            work_queue::WorkEnqueuer enqueuer, SharedQueryState state)
      : client_(std::move(client)),
        provider_(std::move(provider)),
        enqueuer_(std::move(enqueuer)),
        state_(std::move(state)) {}

  // Polls until the query has finished; its finish reason, or nothing when the
  // query state became unusable.
  std::optional<FinishQueryReason> poll_until_finished() {
    // Starting one interval in the past makes the first pass log at once.
    auto last_log = Clock::now() - kKeepaliveLogInterval;
    while (true) {
      // Each pass reads the shared state again, so a finish recorded by any thread is seen before
      // the next status request.
      auto snapshot = state_.snapshot();
      // A state that cannot be read ends the loop with no reason, and the caller then sends no
      // finish-query.
      if (!snapshot.ok()) return std::nullopt;
      if (const auto* finished =
              std::get_if<query_state::QueryState::Finished>(&snapshot->v)) {
        return finished->result.finish_reason();
      }
      if (Clock::now() - last_log > kKeepaliveLogInterval) {
        LOGGING_INFO(kTarget, "Sending query status as keepalive.");
        last_log = Clock::now();
      }
      // poll_once returns false only when writing something into the shared state failed.
      if (!poll_once()) return std::nullopt;
    }
  }

  // Waits for the fetchers' requests already past their stop check, then
  // releases the queue's producer side: once the fetchers are gone too, the
  // queue goes.
  void drop_enqueuer() {
    enqueuer_->wait_for_requests_in_flight();
    // After this the queue takes no more tickets from this side.
    enqueuer_.reset();
  }

 private:
  bool poll_once() {
    const auto start = Clock::now();
    const client::query_aware_client::QueryAwareClient aware(client_, state_);
    // The status request names only this query's id.
    auto reply = aware.get_query_status({state_.query_id()});
    if (!reply.ok()) {
      LOGGING_ERROR(kTarget, "Query keepalive failed",
                    logging::text_field("query_id", state_.query_id().to_string()),
                    logging::text_field("err", reply.error().to_string()));
      // Straight back to the check, which finds the query finished.
      record_status_error("Get query status request failed. (" +
                          reply.error().to_string() + ")");
      return true;
    }
    // The pauses end early once the query has finished, so that the end of the
    // stream does not wait out a poll cycle before finish-query goes out.
    const auto elapsed = Clock::now() - start;
    // Only the part of kMinPollCycle not already spent waiting for the reply is slept here;
    // kPollPause below is added in every case.
    if (elapsed <= kMinPollCycle) state_.sleep_while_in_progress(kMinPollCycle - elapsed);

    const auto& status = reply->status;
    if (!status.status_code.is_success()) {
      // A non-success code must carry an error code, which is dereferenced here. It is recorded as
      // a server error, and the pass goes on to the tickets; the next snapshot decides whether to
      // stop.
      if (!state_.server_error(*status.status_code.error_code, status.description).ok()) {
        return false;
      }
    }
    // Every ticket in the reply is queued. One that cannot be queued is recorded as a status error
    // and ends the pass only if recording it fails.
    for (const auto& ticket : status.tickets) {
      if (!queue_ticket(ticket)) return false;
    }
    // COMPLETED moves the state to all-tickets-received; a failure to do so stops the thread.
    if (status.state == ServerQueryState::Completed && !mark_all_tickets_received()) {
      return false;
    }
    state_.sleep_while_in_progress(kPollPause);
    return true;
  }

  // A ticket names its own endpoint, so a client is made for each ticket from the provider and
  // queued with the ticket id.
  bool queue_ticket(const protocol::messages::query::Ticket& ticket) {
    auto client = provider_.client_for_endpoint(ticket.endpoint);
    if (!client.ok()) {
      return state_
          .server_status_error(
              "Failed to create ticket client from endpoint given in ticket from "
              "server: " +
              client.error().to_string())
          .ok();
    }
    auto queued = enqueuer_->enqueue(ticket.ticket_id, std::move(*client));
    if (queued.ok()) return true;
    LOGGING_ERROR(kTarget, "Failed to enqueue ticket.",
                  logging::text_field("query_id", state_.query_id().to_string()),
                  logging::text_field("err", queued.error().to_string()));
    return state_
        .server_status_error("Ticket enqueue error. " + queued.error().to_string())
        .ok();
  }

  // A later COMPLETED reply finds AllTicketsReceived already set and returns true without logging
  // or setting it again.
  bool mark_all_tickets_received() {
    auto in_progress = state_.in_progress_state();
    if (!in_progress.ok()) return false;
    // get_if yields null for the variant's other alternatives, which fall through to being set.
    const auto* sub_state = std::get_if<query_state::InProgressState>(&*in_progress);
    if (sub_state != nullptr &&
        *sub_state == query_state::InProgressState::AllTicketsReceived) {
      return true;
    }
    LOGGING_INFO(kTarget, "Keepalive thread got COMPLETED from server",
                 logging::text_field("query_perf_id", state_.query_id().to_string()));
    return state_.all_tickets_received().ok();
  }

  // Used where the poll itself failed: the failure goes into the state, and a failure to record it
  // is only logged.
  void record_status_error(std::string text) {
    auto marked = state_.server_status_error(std::move(text));
    if (!marked.ok()) {
      LOGGING_ERROR(kTarget, "", logging::text_field("err", marked.error().to_string()));
    }
  }

  client::zerv::Client client_;
  client::provider::ClientProvider provider_;
  // Optional so that drop_enqueuer can release the producer side while the Keepalive object still
  // lives.
  std::optional<work_queue::WorkEnqueuer> enqueuer_;
  SharedQueryState state_;
};

// ---- construction ----

// Builds one fetcher's worker over its own byte stream.
columnar::Result<std::unique_ptr<stream_assembler::StreamProcessingWorker>> open_worker(
    const work_queue::ChunkProvider& provider, const std::vector<uint8_t>& schema_bytes,
    const stream_assembler::BatchSender& sender, const SharedQueryState& state) {
  // The provider is copied into a new object, so each worker owns the provider its byte stream
  // reads from.
  auto bytes = std::make_unique<stream_assembler::ByteStreamReader>(
      std::make_unique<work_queue::ChunkProvider>(provider), schema_bytes, state);
  return stream_assembler::StreamProcessingWorker::open(std::move(bytes), sender, state);
}

// Starts the fetchers; the handles in spawn order, or the error text.
util::Result<std::vector<named_thread::NamedThread>, std::string> spawn_fetchers(
    const work_queue::ChunkProvider& provider, const std::vector<uint8_t>& schema_bytes,
    const stream_assembler::BatchSender& sender, const SharedQueryState& state) {
  std::vector<named_thread::NamedThread> fetchers;
  for (int i = 0; i < kFetcherThreads; ++i) {
    LOGGING_DEBUG(kTarget, "Spawning a new fetcher thread",
                  logging::text_field("thread_id", i));
    auto worker = open_worker(provider, schema_bytes, sender, state);
    // Only the error text is returned; the handles of fetchers already started go out of scope
    // with the vector.
    if (!worker.ok()) return util::Err{worker.error().to_string()};
    // std::function needs a copyable body; the worker is shared with nobody else.
    std::shared_ptr<stream_assembler::StreamProcessingWorker> body = std::move(*worker);
    auto spawned = named_thread::NamedThread::spawn("fetcher-thread-" + std::to_string(i),
                                                    [body]() mutable {
                                                      // Resetting after run destroys the worker on the
                                                      // fetcher thread itself, rather than whenever the
                                                      // std::function holding the copy is destroyed.
                                                      body->run();
                                                      body.reset();
                                                    });
    if (!spawned.ok()) {
      return util::Err{"Failed to start fetcher thread: " + spawned.error().message};
    }
    fetchers.push_back(std::move(*spawned));
  }
  return fetchers;
}

}  // namespace

// ---- Error ----

Error Error::query_status_is_not_success(uint32_t code) {
  return {Kind::QueryStatusIsNotSuccess,
          "Status code in query status is not success: " + std::to_string(code)};
}
Error Error::data_fetching_failed_to_start(std::string arrow_error_text) {
  return {Kind::DataFetchingFailedToStart,
          "Data fetching failed to start. (" + arrow_error_text + ")"};
}
Error Error::failed_to_spawn_keepalive_thread(const QueryId& query_id,
                                              const util::IoError& error) {
  return {Kind::FailedToSpawnKeepaliveThread,
          "Failed to spawn a thread. " + query_id.to_string() + ", err:" + error.message};
}
Error Error::schema_serialization(columnar::Error cause) {
  return {Kind::SchemaSerialization,
          "Failed to serialize arrow schema from start query response", std::move(cause)};
}
Error Error::early_tickets_not_expected() {
  return {
      Kind::EarlyTicketsNotExpected,
      "Server returned tickets in StartQueryResponse, which are currently not expected "
      "by driver."};
}

void debug_fmt(util::DebugWriter& w, const Error& e) {
  static constexpr const char* kNames[] = {
      "QueryStatusIsNotSuccess", "DataFetchingFailedToStart",
      "FailedToSpawnKeepaliveThread", "SchemaSerialization", "EarlyTicketsNotExpected"};
  // Indexed by the enum's value, so kNames must stay in the order of Error::Kind.
  w.raw(kNames[static_cast<int>(e.kind())]);
}

// ---- keepalive thread ----

KeepaliveEnd start_keepalive_thread(client::zerv::Client client,
                                    client::provider::ClientProvider provider,
                                    adbc::operation::Operation& operation,
                                    work_queue::WorkEnqueuer enqueuer, SharedQueryState state) {
  // The id is turned into text once, for every log field of this thread.
  const std::string query_id = state.query_id().to_string();
  LOGGING_SPAN(span, logging::Level::Info, kTarget, "keep-alive",
               logging::text_field("query_id", query_id));
  LOGGING_INFO(kTarget, "Keepalive thread started",
               logging::text_field("query_perf_id", query_id));

  // client is copied, not moved, because finish_query below needs it after polling.
  Keepalive keepalive(client, std::move(provider), std::move(enqueuer), state);
  const std::optional<FinishQueryReason> reason = keepalive.poll_until_finished();
  // No reason means the state could not be read: no finish-query is sent and the operation is not
  // ended here.
  if (!reason) {
    return {KeepaliveThreadError{KeepaliveThreadError::Kind::QueryState,
                                 query_state::QueryStateError{}.to_string()}};
  }

  LOGGING_INFO(kTarget, "Sending finish query",
               logging::debug_field("finish_reason", *reason));
  keepalive.drop_enqueuer();
  const auto start = Clock::now();
  using On = adbc::operation::Operation::On;
  // finish_query and end both run even when one fails; their errors are reported afterwards,
  // finish-query's first.
  auto finished =
      operation.finish_query(On::DriverThread, client, {state.query_id(), *reason});
  LOGGING_DEBUG(kTarget, "Got FinishQueryResponse",
                logging::text_field("query_perf_id", query_id),
                logging::debug_field("elapsed", Clock::now() - start));
  auto ended = operation.end(On::DriverThread,
                             /*failed=*/*reason != FinishQueryReason::StreamEnded);
  LOGGING_INFO(kTarget, "Keepalive thread finished");
  LOGGING_DEBUG(kTarget, "Keepalive thread finished",
                logging::text_field("query_perf_id", query_id));
  if (!finished.ok()) {
    return {KeepaliveThreadError{KeepaliveThreadError::Kind::FinishQuery,
                                 finished.error().to_string()}};
  }
  if (!ended.ok()) {
    return {KeepaliveThreadError{KeepaliveThreadError::Kind::EndOperation,
                                 ended.error().to_string()}};
  }
  return {};
}

// ---- ZervRecordBatchReader ----

util::Result<std::unique_ptr<ZervRecordBatchReader>, Error> ZervRecordBatchReader::create(
    client::zerv::Client client, client::provider::ClientProvider provider,
    std::shared_ptr<adbc::operation::Operation> operation, SharedQueryState state,
    protocol::messages::query::StartQueryResponse reply, Options options,
    named_thread::SharedReleasedThreads released) {
  // A failed start is refused before any thread is started, so nothing needs stopping.
  if (!reply.status.status_code.is_success()) {
    return util::Err{
        Error::query_status_is_not_success(*reply.status.status_code.error_code)};
  }
  // Tickets are taken only from status polls; any in the start reply refuse the query.
  if (!reply.status.tickets.empty())
    return util::Err{Error::early_tickets_not_expected()};
  // The timeout is logged and applied in neither branch.
  if (options.query_timeout_secs) {
    LOGGING_WARN(kTarget, "Ignoring timeout option",
                 logging::text_field("timeout", *options.query_timeout_secs));
  } else {
    LOGGING_WARN(kTarget, "Ignoring timeout option");
  }
  // Serialized once here; each fetcher's byte stream receives these bytes.
  auto schema_bytes = arrow_utils::arrow_schema_to_bytes(*reply.schema);
  if (!schema_bytes.ok())
    return util::Err{Error::schema_serialization(schema_bytes.error())};

  const QueryId query_id = state.query_id();
  LOGGING_SPAN(span, logging::Level::Info, kTarget, "query",
               logging::text_field("query_id", query_id.to_string()));
  // The producer side goes to the keepalive thread, the consumer side to the fetchers.
  auto [enqueuer, chunk_provider] = work_queue::new_query_work_queue(state);

  const auto start = Clock::now();
  LOGGING_INFO(kTarget, "Starting keepalive thread");
  // Shared with the thread, which writes its outcome into it; the reader keeps the other handle.
  auto keepalive_end = std::make_shared<KeepaliveEnd>();
  // The lambda holds copies of what it uses. enqueuer is captured through an init-capture because
  // a structured binding cannot be captured by name before C++20.
  auto keepalive = named_thread::NamedThread::spawn(
      "keepalive-thread",
      [client, provider, operation, enqueuer = enqueuer, state, keepalive_end]() {
        *keepalive_end =
            start_keepalive_thread(client, provider, *operation, enqueuer, state);
        if (keepalive_end->error) {
          LOGGING_DEBUG(kTarget, "Keepalive thread ended with an error",
                        logging::text_field("err", keepalive_end->error->text));
        }
      });
  if (!keepalive.ok()) {
    return util::Err{
        Error::failed_to_spawn_keepalive_thread(query_id, keepalive.error())};
  }

  // One slot: a fetcher holding a batch while another is waiting blocks until next() takes it.
  auto [sender, receiver] = channel::bounded<stream_assembler::BatchOrError>(1);
  LOGGING_DEBUG(kTarget, "Starting fetching threads");
  auto fetchers = spawn_fetchers(chunk_provider, *schema_bytes, sender, state);
  if (!fetchers.ok()) {
    // The keepalive thread would otherwise poll on with nothing to stop it:
    // failing the query makes it send finish-query (once) and end the operation.
    const Error error = Error::data_fetching_failed_to_start(fetchers.error());
    (void)state.fatal_client_error(error.to_string());
    // Joining waits for the keepalive thread's finish-query and operation end, which
    // Error::query_finished reports to the caller.
    if (!keepalive->join().ok()) {
      LOGGING_ERROR(
          kTarget,
          "Failed to join keep alive thread in reader drop - FinishQueryRequest "
          "might have not been sent");
    }
    return util::Err{error};
  }
  LOGGING_DEBUG(kTarget, "Threads spawned",
                logging::text_field("query_perf_id", query_id.to_string()),
                logging::debug_field("elapsed", Clock::now() - start));

  stream_assembler::ParallelRecordBatchReader parallel(std::move(receiver),
                                                       std::move(*fetchers), state);
  return std::unique_ptr<ZervRecordBatchReader>(new ZervRecordBatchReader(
      std::move(released), std::move(parallel), reply.schema, state,
      std::move(operation), Keepalive{std::move(*keepalive), std::move(keepalive_end)}));
}

columnar::Result<std::optional<columnar::RecordBatch>> ZervRecordBatchReader::next() {
  // Once the end has been reached, its answer, success or failure, is returned on every later
  // call.
  if (final_) return *final_;
  auto item = parallel_.next();
  // Batches and fetcher errors pass straight through; only the plain end (ok, no value) leads to
  // finishing the query.
  if (!item.ok() || item->has_value()) return item;
  LOGGING_INFO(kTarget, "Finished stream");
  final_ = finish_stream();
  return *final_;
}

columnar::Result<std::optional<columnar::RecordBatch>>
ZervRecordBatchReader::finish_stream() {
  const auto start = Clock::now();
  // Waits as the answering side; false when the wait stopped before the keepalive thread ended, as
  // after a cancel.
  const bool ended = wait_for_keepalive(adbc::operation::Operation::Waiter::Answer);
  // joinable guards against a thread already joined or released.
  if (ended && keepalive_.joinable()) {
    auto joined = keepalive_.join();
    if (!joined.ok()) {
      return columnar::fail(
          columnar::Error::Code::IoError,
          "Failed to join keep alive thread in end of stream - FinishQueryRequest might "
          "have not been sent: " +
              util::debug_string(joined.error().payload));
    }
  }
  // A thread still ending the query is left running rather than joined, so next() returns without
  // it.
  if (!ended) hand_off_keepalive();
  const std::string query_id = state_.query_id().to_string();
  LOGGING_DEBUG(kTarget, "Joined keepalive thread",
                logging::text_field("query_perf_id", query_id),
                logging::debug_field("elapsed", Clock::now() - start));
  // A write whose transaction did not commit has not succeeded: the failure
  // takes the place of the end.
  if (auto instead = operation_->told_instead_of_success()) {
    // A cancel keeps its own code; every other failure reads as an I/O error about the commit.
    if (instead->status == adbc::error::Status::Cancelled) {
      return columnar::fail(columnar::Error::Code::Cancelled, instead->message);
    }
    return columnar::fail(columnar::Error::Code::IoError,
                          "Failed to commit the query's transaction: " + instead->message);
  }
  LOGGING_DEBUG(kTarget, "Query is done", logging::text_field("query_perf_id", query_id));
  // An empty optional is the end of the stream.
  return std::optional<columnar::RecordBatch>();
}

bool ZervRecordBatchReader::wait_for_keepalive(adbc::operation::Operation::Waiter waiter) {
  // await_end drives the wait in slices; in each one the keepalive thread gets up to that long to
  // end.
  return operation_->await_end(waiter, [this](std::chrono::nanoseconds slice) {
    return keepalive_.wait_until_ended(slice);
  });
}

void ZervRecordBatchReader::hand_off_keepalive() {
  LOGGING_INFO(kTarget, "Leaving the query's ending to its keepalive thread",
               logging::text_field("query_id", state_.query_id().to_string()));
  // Without a collector the thread is released to end by itself; with one, the collector gets its
  // handle to join later.
  if (!released_) {
    keepalive_.release();
    return;
  }
  std::vector<named_thread::NamedThread> threads;
  threads.push_back(std::move(keepalive_));
  released_->adopt(std::move(threads));
}

ZervRecordBatchReader::~ZervRecordBatchReader() {
  LOGGING_INFO(kTarget, "Dropping ZervRecordBatchReader");
  // Only a keepalive thread not yet joined or released needs ending here.
  if (keepalive_.joinable()) end_on_drop();
  // The fetchers not joined yet stop on their own: closing the channel (when the
  // parallel reader goes) stops one blocked on it, the others stop at their next
  // check or at the abort of their request.
  if (released_) released_->adopt(parallel_.take_workers());
}

void ZervRecordBatchReader::end_on_drop() {
  // Marks the query as dropped in the shared state, which the keepalive loop's next snapshot
  // reads.
  auto marked = state_.finish_result_on_drop_stream();
  if (!marked.ok()) {
    LOGGING_ERROR(kTarget, "Failed to get query state on reader drop - poisoned lock bug",
                  logging::text_field("err", marked.error().to_string()));
    // Without a usable state the keepalive thread is released without waiting.
    keepalive_.release();
    return;
  }
  // Nothing the query's requests still in flight would bring is wanted now.
  state_.abort_requests();
  // A release must not wait on the network without bound: what the ending could
  // not send in time goes to the background.
  if (!wait_for_keepalive(adbc::operation::Operation::Waiter::Release)) {
    hand_off_keepalive();
    return;
  }
  // Reached only when the wait saw the thread end, so this join does not block on the network.
  auto joined = keepalive_.join();
  if (!joined.ok()) {
    LOGGING_ERROR(kTarget,
                  "Failed to join keep alive thread in reader drop - FinishQueryRequest "
                  "might have not been sent",
                  logging::debug_field("err", joined.error().payload));
  }
}

}  // namespace zerv_record_batch_reader
