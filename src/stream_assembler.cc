#include "src/stream_assembler.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include "logging/log.h"
#include "protocol/src/http.h"

namespace stream_assembler {
namespace {

constexpr std::string_view kTarget = LOGGING_TARGET("stream_assembler");

using Clock = std::chrono::steady_clock;

// How long `next` waits on the channel before it looks at the query state again:
// the longest a cancel waits before the host sees it.
constexpr auto kEarlyEndPollInterval = std::chrono::milliseconds(50);

std::string perf_id(const query_state::SharedQueryState& state) {
  return state.query_id().to_string();
}

}  // namespace

// ---- ByteStreamReader ----

ByteStreamReader::ByteStreamReader(std::unique_ptr<work_queue::ChunkSource> chunks,
                                   std::vector<uint8_t> schema_bytes,
                                   query_state::SharedQueryState state)
    : chunks_(std::move(chunks)),
      schema_bytes_(std::move(schema_bytes)),
      state_(std::move(state)) {}

util::Result<size_t, util::IoError> ByteStreamReader::read_current(uint8_t* dst,
                                                                   size_t capacity) {
  if (!current_) return size_t{0};
  auto got = current_->read_some(dst, capacity);
  if (!got.ok()) {
    // A chunk cut short because its query ended (its transfer is aborted then)
    // ends the stream as the query's stop does.
    if (auto stop = state_.should_stop(); stop.ok() && *stop) got = stopped(**stop);
    chunk_error_ = got.error();
  }
  if (got.ok() && *got > 0) {
    LOGGING_DEBUG(kTarget, "ByteStreamReader::read streaming chunk.",
                  logging::text_field("bytes_read", *got));
  }
  return got;
}

util::Result<size_t, util::IoError> ByteStreamReader::read_some(uint8_t* dst,
                                                                size_t capacity) {
  auto got = read_current(dst, capacity);
  if (!got.ok() || *got > 0) return got;
  current_.reset();  // exhausted; its post-read operation has run

  if (schema_pending_) {
    schema_pending_ = false;
    LOGGING_DEBUG(kTarget, "TicketReader::get_next_chunk schema.");
    current_ = std::make_unique<protocol::http::MemoryInputStream>(schema_bytes_);
    return read_current(dst, capacity);
  }
  // An empty chunk ends that chunk only: the stream goes on with the next one,
  // so a fetcher's stream ends only when the work queue has no chunk left.
  while (true) {
    UTIL_TRY(next_chunk());
    LOGGING_DEBUG(kTarget, "ByteStreamReader::read got new chunk.");
    got = read_current(dst, capacity);
    if (!got.ok() || *got > 0) return got;
    current_.reset();
  }
}

util::Err<util::IoError> ByteStreamReader::stopped(const std::string& stop_text) {
  LOGGING_DEBUG(kTarget, "Reporting Query Stopped",
                logging::text_field("reason", stop_text));
  return util::Err{util::IoError{util::IoError::Kind::Other,
                                 "Query stopped before end of stream: " + stop_text}};
}

util::Result<void, util::IoError> ByteStreamReader::next_chunk() {
  if (chunks_exhausted_) {
    return util::Err{util::IoError{util::IoError::Kind::UnexpectedEof,
                                   "Got EOF; more chunks are not expected"}};
  }
  while (true) {
    auto stop = state_.should_stop();
    if (!stop.ok()) return util::Err{stop.error().to_io_error()};
    if (*stop) return stopped(**stop);
    auto pending = chunks_->get_pending_chunk();
    if (!pending.ok()) return util::Err{pending.error().to_io_error()};
    if (std::holds_alternative<work_queue::NotReady>(*pending)) continue;
    if (std::holds_alternative<work_queue::NoMoreChunks>(*pending)) {
      chunks_exhausted_ = true;
      return util::Err{util::IoError{util::IoError::Kind::UnexpectedEof,
                                     "Got EOF; more chunks are not expected"}};
    }
    LOGGING_DEBUG(kTarget, "Got GetDataResponse with data",
                  logging::text_field("query_perf_id", perf_id(state_)));
    current_ = std::move(std::get<work_queue::Chunk>(*pending).reader);
    return {};
  }
}

util::Result<size_t, util::IoError> ByteStreamReader::restart_after_end_marker() {
  // A chunk that failed (its body cut short, say) did not end at a marker: the
  // IPC reader took the failure at a message boundary for the end of its stream.
  if (chunk_error_) return util::Err{*chunk_error_};
  size_t discarded = 0;
  uint8_t scratch[4096];
  while (current_) {
    UTIL_ASSIGN_OR_RETURN(size_t n, current_->read_some(scratch, sizeof scratch));
    if (n == 0) current_.reset();
    discarded += n;
  }
  schema_pending_ = true;
  return discarded;
}

// ---- BufferedInput ----

util::Result<size_t, util::IoError> BufferedInput::read_some(uint8_t* dst,
                                                             size_t capacity) {
  if (begin_ == end_) {
    if (capacity >= buffer_.size()) return inner_.read_some(dst, capacity);
    UTIL_ASSIGN_OR_RETURN(size_t filled,
                          inner_.read_some(buffer_.data(), buffer_.size()));
    begin_ = 0;
    end_ = filled;
  }
  const size_t n = std::min(capacity, end_ - begin_);
  if (n > 0) std::memcpy(dst, buffer_.data() + begin_, n);
  begin_ += n;
  return n;
}

size_t BufferedInput::discard_buffered() {
  const size_t n = end_ - begin_;
  begin_ = end_ = 0;
  return n;
}

// ---- StreamProcessingWorker ----

StreamProcessingWorker::StreamProcessingWorker(std::unique_ptr<ByteStreamReader> bytes,
                                               BatchSender sender,
                                               query_state::SharedQueryState state)
    : bytes_(std::move(bytes)),
      buffered_(std::make_unique<BufferedInput>(*bytes_)),
      sender_(std::move(sender)),
      state_(std::move(state)) {}

columnar::Result<std::unique_ptr<StreamProcessingWorker>> StreamProcessingWorker::open(
    std::unique_ptr<ByteStreamReader> bytes, BatchSender sender,
    query_state::SharedQueryState state) {
  std::unique_ptr<StreamProcessingWorker> worker(
      new StreamProcessingWorker(std::move(bytes), std::move(sender), std::move(state)));
  UTIL_ASSIGN_OR_RETURN(worker->ipc_, columnar::ipc::StreamReader::open(
                                          *worker->buffered_, {}, worker->bodies_));
  return worker;
}

columnar::Result<std::optional<columnar::RecordBatch>>
StreamProcessingWorker::next_batch() {
  while (true) {
    auto item = ipc_->next();
    if (!item.ok() || item->has_value() || bytes_->chunks_exhausted()) return item;
    // The IPC stream ended before the work queue did: a chunk held an
    // end-of-stream marker. It ends that chunk; the next chunk starts a new
    // stream. Anything after the marker would be lost, so it is an error.
    size_t discarded = buffered_->discard_buffered();
    auto rest = bytes_->restart_after_end_marker();
    if (!rest.ok())
      return columnar::fail(columnar::Error::Code::IoError, rest.error().message);
    discarded += *rest;
    if (discarded > 0) {
      return columnar::invalid("Data chunk holds " + std::to_string(discarded) +
                               " bytes after an end-of-stream marker");
    }
    UTIL_ASSIGN_OR_RETURN(ipc_,
                          columnar::ipc::StreamReader::open(*buffered_, {}, bodies_));
  }
}

void StreamProcessingWorker::run() {
  LOGGING_DEBUG(kTarget, "Data thread started",
                logging::text_field("query_perf_id", perf_id(state_)));
  while (true) {
    auto item = next_batch();
    if (item.ok() && !item->has_value()) break;  // the end of this fetcher's stream
    const bool failed = !item.ok();
    BatchOrError message = failed ? BatchOrError(util::Err{std::move(item).error()})
                                  : BatchOrError(std::move(**item));
    if (sender_.send(std::move(message))) {
      LOGGING_ERROR(kTarget, "Failed to send record batch over channel.",
                    logging::text_field("err", channel::kDisconnectedText));
      break;
    }
    LOGGING_DEBUG(kTarget, "Successfully sent record batch over channel.");
    if (failed) break;
  }
  LOGGING_DEBUG(kTarget, "Data thread finished",
                logging::text_field("query_perf_id", perf_id(state_)));
  LOGGING_DEBUG(kTarget, "StreamProcessingWorker finished running");
}

// ---- ParallelRecordBatchReader ----

columnar::Error::Code ParallelRecordBatchReader::error_code() const {
  return state_.cancel_requested() ? columnar::Error::Code::Cancelled
                                   : columnar::Error::Code::IoError;
}

columnar::Result<std::optional<columnar::RecordBatch>> ParallelRecordBatchReader::next() {
  const auto start = Clock::now();
  if (!receiver_) return std::optional<columnar::RecordBatch>();  // canceled
  while (true) {
    // A fetcher notices the end of its query only when its current data request
    // ends, which can take minutes with a slow server. The host's cancel must not
    // wait for that: the wait is short, and once the host has asked to cancel
    // (whatever the query's state) only what is already in the channel is still
    // delivered. Every other early end waits for the fetchers to stop, so that
    // the batches they hold and their errors reach the host.
    const bool canceled = state_.cancel_requested();
    std::optional<BatchOrError> item;
    switch (receiver_->recv_timeout(
        item, canceled ? Clock::duration::zero() : kEarlyEndPollInterval)) {
      case channel::RecvStatus::Item:
        if (item->ok()) return std::optional<columnar::RecordBatch>(std::move(**item));
        return on_error(std::move(*item).error());
      case channel::RecvStatus::Disconnected:
        return on_all_stopped(start);
      case channel::RecvStatus::TimedOut:
        if (canceled) return report_cancel();
        break;
    }
  }
}

columnar::Result<std::optional<columnar::RecordBatch>>
ParallelRecordBatchReader::report_cancel() {
  // The fetchers are not waited for: dropping the receiver lets one blocked on
  // the full channel stop at once; the others' requests were aborted and they
  // stop at their next check of the query state.
  receiver_.reset();
  return report_early_end(query_state::EarlyCancellationReason{
      query_state::EarlyCancellationReason::CanceledByUser{}}
                              .to_string());
}

columnar::Result<std::optional<columnar::RecordBatch>>
ParallelRecordBatchReader::report_early_end(const std::string& reason) {
  early_cancellation_reported_ = true;
  return columnar::fail(error_code(), reason);
}

columnar::Result<std::optional<columnar::RecordBatch>>
ParallelRecordBatchReader::on_error(columnar::Error error) {
  LOGGING_DEBUG(kTarget, "Got error in stream",
                logging::text_field("err", error.message));
  auto marked = state_.error_in_stream(error.message);
  if (!marked.ok()) {
    LOGGING_ERROR(kTarget, "", logging::text_field("err", marked.error().to_string()));
  }
  // A fetcher stopped by the user's cancel reports the cancellation.
  if (error_code() == columnar::Error::Code::Cancelled) {
    error.code = columnar::Error::Code::Cancelled;
  }
  return util::Err{std::move(error)};
}

columnar::Result<std::optional<columnar::RecordBatch>>
ParallelRecordBatchReader::on_all_stopped(Clock::time_point start) {
  // Every fetcher has stopped, so joining them is short. The query counts as
  // finished only once they all have returned: the keepalive thread commits as
  // soon as it sees the end, so a fetcher that ended by a fault (and may have
  // dropped results) must fail the query first.
  auto joined = join_query_workers();
  auto reason = state_.early_cancellation_reason();
  if (!reason.ok()) {
    return columnar::fail(columnar::Error::Code::Unknown, reason.error().to_string());
  }
  if (!*reason) {
    LOGGING_DEBUG(kTarget, "QueryStreamReader::next reached end of stream.");
    LOGGING_DEBUG(kTarget, "Got last reader::next() result (even if error)",
                  logging::text_field("query_perf_id", perf_id(state_)),
                  logging::debug_field("elapsed", Clock::now() - start));
    if (!joined.ok()) {
      (void)state_.fatal_client_error(joined.error().message);
      early_cancellation_reported_ = true;
      return util::Err{joined.error()};
    }
    auto ended = state_.reached_end_of_stream();
    if (ended.ok()) return std::optional<columnar::RecordBatch>();
    LOGGING_ERROR(kTarget, "", logging::text_field("err", ended.error().to_string()));
    if (ended.error().kind !=
        query_state::QueryStateError::Kind::EndOfStreamBeforeAllTickets) {
      return std::optional<columnar::RecordBatch>();
    }
    // Every fetcher ended while the server may still announce tickets: results
    // may be missing, so the query fails instead of ending normally.
    (void)state_.error_in_stream(ended.error().to_string());
    reason = state_.early_cancellation_reason();
    if (!reason.ok()) {
      return columnar::fail(columnar::Error::Code::Unknown, reason.error().to_string());
    }
    if (!*reason)
      return columnar::fail(columnar::Error::Code::IoError, ended.error().to_string());
  }
  if (early_cancellation_reported_) return std::optional<columnar::RecordBatch>();
  return report_early_end(**reason);
}

columnar::Status ParallelRecordBatchReader::join_query_workers() {
  const auto start = Clock::now();
  std::vector<named_thread::NamedThread> workers = std::move(workers_);
  workers_.clear();
  // Every worker has stopped, so all are joined: none outlives the query's end.
  columnar::Status first_fault;
  for (auto& worker : workers) {
    const std::string name = worker.name().empty() ? "no-name" : worker.name();
    auto joined = worker.join();
    LOGGING_DEBUG(kTarget, "QueryStreamReader::read Thread joined.",
                  logging::text_field("name", name),
                  logging::text_field(
                      "result", joined.ok() ? std::string("Ok(())")
                                            : "Err(" + joined.error().payload + ")"));
    if (!joined.ok() && first_fault.ok()) {
      first_fault = columnar::fail(columnar::Error::Code::IoError,
                                   "Query failed, thread returned error: " +
                                       perf_id(state_) + ": " + joined.error().payload);
    }
  }
  if (!first_fault.ok()) return first_fault;
  LOGGING_DEBUG(kTarget, "Joined data threads",
                logging::text_field("query_perf_id", perf_id(state_)),
                logging::debug_field("elapsed", Clock::now() - start));
  return {};
}

}  // namespace stream_assembler
