/*
 * Fetchers poll this queue for ticket work, send a data request at the item's offset and wrap the
 * reply body so that reading it to its end either puts the next offset back on the queue or sends
 * the ticket's finish-data request. A poll that finds nothing asks the query state whether tickets
 * may still come, the query stopped, or all work is done. The enqueuer sends each ticket once, and
 * Error turns every failure into text or an I/O error.
 */
#include "src/work_queue.h"

#include <algorithm>
#include <chrono>

#include "logging/log.h"
#include "src/client/query_aware_client.h"

namespace work_queue {
namespace {

using namespace std::chrono_literals;
namespace data = protocol::messages::data;

constexpr std::string_view kTarget = LOGGING_TARGET("work_queue");
// How long get_pending_chunk waits on the channel before falling back to the query state.
constexpr auto kPollWait = 1ms;
constexpr auto kDataRequestTimeout = 5s;
// A data request in flight is answered within its time-out; the wait for it is
// bounded the same way so that a stuck peer cannot hold the query's end forever.
constexpr auto kInFlightWait = kDataRequestTimeout;

}  // namespace

// ---- Error ----

std::string Error::to_string() const {
  // Only the two offset checks get fixed texts with their codes; the wrapped errors pass their own
  // text through.
  switch (kind_) {
    case Kind::QueryState:
    case Kind::Client:
      return detail_;
    case Kind::Send:
      return std::string("Failed sending work to queue. (") + channel::kDisconnectedText +
             ")";
    case Kind::QueryStopped:
      return "Query stopped prematurely: " + detail_;
    case Kind::OffsetChangedWithoutBatches:
      return "Internal Error: Failed getting data. err_code: 10001";
    case Kind::OffsetUnchangedWithBatches:
      return "Internal Error: Failed getting data. err_code: 10002";
  }
  // Reached only for a kind value outside the listed enumerators.
  return detail_;
}

util::IoError Error::to_io_error() const {
  return util::IoError{util::IoError::Kind::Other, to_string()};
}

// ---- ChunkWithPostReadOperation ----

util::Result<size_t, util::IoError> ChunkWithPostReadOperation::read_some(
    uint8_t* dst, size_t capacity) {
  auto got = body_->read_some(dst, capacity);
  // Errors, non-empty reads and end reads after the operation was taken pass through unchanged, so
  // only the first zero-byte read runs it.
  if (!got.ok() || *got > 0 || !operation_) return got;
  auto ran = run_operation();
  // The operation's failure becomes this read's error, so the IPC reader over the chunk sees it as
  // a failed read rather than a clean end.
  if (!ran.ok()) return util::Err{ran.error().to_io_error()};
  return size_t{0};
}

util::Result<void, Error> ChunkWithPostReadOperation::run_operation() {
  PostReadOperation operation = std::move(*operation_);
  operation_.reset();  // runs at most once, even when it fails
  // Putting the next offset back only now keeps one ticket's chunks in offset order and one at a
  // time.
  if (auto* requeue = std::get_if<Requeue>(&operation)) {
    if (requeue->sender.send(std::move(requeue->next))) return util::Err{Error::send()};
    return {};
  }
  // The variant has two alternatives, so anything but Requeue is FinishData.
  auto& finish = std::get<FinishData>(operation);
  auto sent = finish_data(finish.state, finish.ticket_id, finish.client);
  if (!sent.ok()) return util::Err{Error::client(sent.error())};
  return {};
}

// ---- ChunkProvider ----

util::Result<PendingChunk, Error> ChunkProvider::get_pending_chunk() {
  std::optional<TicketWork> work;
  // A time-out and a disconnected channel are both treated as an empty queue.
  if (receiver_.recv_timeout(work, kPollWait) != channel::RecvStatus::Item) {
    return when_idle();
  }
  return fetch(std::move(*work));
}

util::Result<PendingChunk, Error> ChunkProvider::when_idle() {
  auto in_progress = state_.in_progress_state();
  if (!in_progress.ok()) return util::Err{Error::query_state(in_progress.error())};
  if (auto* stop = std::get_if<query_state::StopText>(&*in_progress)) {
    return util::Err{Error::query_stopped(stop->text)};
  }
  // PendingTickets means the keepalive may still announce tickets, so the fetcher polls again; any
  // other running state means no chunk is left.
  if (std::get<query_state::InProgressState>(*in_progress) ==
      query_state::InProgressState::PendingTickets) {
    return PendingChunk{NotReady{}};
  }
  LOGGING_DEBUG(kTarget, "TicketReader::get_next_chunk stream termination.");
  return PendingChunk{NoMoreChunks{}};
}

util::Result<PendingChunk, Error> ChunkProvider::fetch(TicketWork work) {
  LOGGING_TRACE(kTarget, "Got ticket work.",
                logging::debug_field("ticket_id", work.ticket_id),
                logging::text_field("offset", work.offset));
  data::GetDataRequest request;
  request.query_id = state_.query_id();
  request.ticket_id = work.ticket_id;
  request.offset = work.offset;
  request.timeout = kDataRequestTimeout;
  const client::query_aware_client::QueryAwareClient aware(work.client, state_);
  auto reply = aware.get_data(request);
  if (!reply.ok()) return util::Err{Error::client(reply.error())};

  // Four cases: same next offset without batches is requeued unchanged; a later next offset with
  // batches, say 0 to 3, becomes a chunk requeued at 3 after it is read; no next offset and no
  // batches finishes the ticket now; no next offset with batches finishes it after the chunk is
  // read.
  const uint64_t offset = work.offset;
  const std::optional<uint64_t> next = reply->next_offset;
  const bool no_batches = reply->no_batches;
  if (next && no_batches) {
    if (*next != offset) return util::Err{Error::offset_changed_without_batches()};
    // Nothing ready yet at this offset: whichever fetcher comes next asks again.
    if (sender_.send(std::move(work))) return util::Err{Error::send()};
    return PendingChunk{NotReady{}};
  }
  if (next) {
    // Offsets only move forward: one at or before the current offset would read
    // chunks of the ticket again and deliver their rows twice.
    if (*next <= offset) return util::Err{Error::offset_unchanged_with_batches()};
    work.offset = *next;
    return PendingChunk{Chunk{std::make_unique<ChunkWithPostReadOperation>(
        std::move(reply->batches_reader),
        ChunkWithPostReadOperation::Requeue{sender_, std::move(work)})}};
  }
  if (no_batches) {
    // The ticket has nothing more to read, so its finish-data request goes out from here rather
    // than after a chunk.
    auto finished = finish_data(state_, work.ticket_id, work.client);
    if (!finished.ok()) return util::Err{Error::client(finished.error())};
    return PendingChunk{NotReady{}};
  }
  return PendingChunk{Chunk{std::make_unique<ChunkWithPostReadOperation>(
      std::move(reply->batches_reader),
      ChunkWithPostReadOperation::FinishData{state_, std::move(work.ticket_id),
                                             std::move(work.client)})}};
}

// ---- WorkEnqueuer ----

util::Result<void, WorkEnqueuer::EnqueueError> WorkEnqueuer::enqueue(
    const TicketId& ticket_id, client::zerv::Client client) {
  LOGGING_TRACE(kTarget, "Will attempt to enqueue ticket.",
                logging::debug_field("ticket_id", ticket_id));
  // A ticket already queued returns success without a second item, so its rows are not fetched
  // twice.
  if (std::find(seen_.begin(), seen_.end(), ticket_id) != seen_.end()) return {};
  LOGGING_DEBUG(kTarget, "Got new ticket from server",
                logging::text_field("query_perf_id", state_.query_id().to_string()));
  // Only a successful send records the ticket as seen.
  if (!sender_.send(TicketWork{ticket_id, 0, std::move(client)})) {
    seen_.push_back(ticket_id);
    return {};
  }
  LOGGING_ERROR(kTarget, "Failed to enqueue initial ticket work",
                logging::text_field("err", channel::kDisconnectedText));
  // The lost ticket fails the query; only a failure to record that is returned to the caller.
  auto marked = state_.fatal_client_error(
      std::string("Failed to queue new ticket. err: ") + channel::kDisconnectedText);
  if (!marked.ok()) return util::Err{EnqueueError{}};
  return {};
}

void WorkEnqueuer::wait_for_requests_in_flight() const {
  // A time-out is only logged; the query's end is not held further.
  if (!state_.wait_for_requests_in_flight(kInFlightWait)) {
    LOGGING_WARN(kTarget, "Data requests still in flight at the end of the query");
  }
}

std::pair<WorkEnqueuer, ChunkProvider> new_query_work_queue(
    const query_state::SharedQueryState& state) {
  // The fetchers' provider gets both ends so it can requeue offsets; the enqueuer gets the sender.
  auto [sender, receiver] = channel::unbounded<TicketWork>();
  return {WorkEnqueuer(sender, state), ChunkProvider(sender, receiver, state)};
}

// ---- finish data ----

client::error::Result<void> finish_data(const query_state::SharedQueryState& state,
                                        const TicketId& ticket_id,
                                        const client::zerv::Client& client) {
  const auto start = std::chrono::steady_clock::now();
  const client::query_aware_client::QueryAwareClient aware(client, state);
  auto sent = aware.finish_data({state.query_id(), ticket_id});
  if (!sent.ok()) {
    LOGGING_ERROR(kTarget, "failed to send finish data to ticket id",
                  logging::text_field("err", sent.error().to_string()),
                  logging::debug_field("ticket_id", ticket_id));
    // The client's error goes back unchanged, so the caller decides whether the query fails.
    return sent;
  }
  LOGGING_DEBUG(
      kTarget, "Got FinishDataResponse",
      logging::text_field("query_perf_id", state.query_id().to_string()),
      logging::debug_field("ticket_id", ticket_id),
      logging::debug_field("elapsed", std::chrono::steady_clock::now() - start));
  return {};
}

}  // namespace work_queue
