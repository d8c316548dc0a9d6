// The work queue of one query's result tickets. The keepalive thread puts each
// new ticket on it at offset 0; the fetchers take (ticket, offset, client) items,
// send the data request and read the chunk, and the queue puts the ticket's next
// offset back only after the chunk was read to its end. So the chunks of one
// ticket are fetched in offset order, one at a time, by any fetcher, and the
// finish-data request of a ticket goes out once, after its last chunk.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "protocol/src/messages/data.h"
#include "protocol/src/messages/query.h"
#include "src/channel.h"
#include "src/client/error.h"
#include "src/client/zerv/client.h"
#include "src/query_state.h"
#include "util/io.h"
#include "util/result.h"

namespace work_queue {

using protocol::messages::query::TicketId;

// One queue item: which piece of which ticket to fetch, and the client bound to
// the endpoint that serves the ticket.
struct TicketWork {
  TicketId ticket_id;
  uint64_t offset = 0;
  client::zerv::Client client;
};

using WorkSender = channel::Sender<TicketWork>;
using WorkReceiver = channel::Receiver<TicketWork>;

class Error {
 public:
  enum class Kind {
    QueryState,
    Client,
    Send,
    QueryStopped,
    // A reply without batches moved the offset (10001).
    OffsetChangedWithoutBatches,
    // A reply with batches did not move the offset past the asked one (10002).
    OffsetUnchangedWithBatches,
  };

  static Error query_state(const query_state::QueryStateError& e) {
    return {Kind::QueryState, e.to_string()};
  }
  static Error client(const client::error::Error& e) {
    return {Kind::Client, e.to_string()};
  }
  static Error send() { return {Kind::Send, {}}; }
  static Error query_stopped(std::string stop_text) {
    return {Kind::QueryStopped, std::move(stop_text)};
  }
  static Error offset_changed_without_batches() {
    return {Kind::OffsetChangedWithoutBatches, {}};
  }
  static Error offset_unchanged_with_batches() {
    return {Kind::OffsetUnchangedWithBatches, {}};
  }

  Kind kind() const { return kind_; }
  std::string to_string() const;
  // Other, BrokenPipe (reported as Other) or InvalidData (reported as Other) with
  // the error's text; util::IoError has no finer kinds.
  util::IoError to_io_error() const;

 private:
  Error(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;  // the wrapped error's text or the stop text
};

// A byte reader over one data body that runs one operation, once, when the body
// has been read to its end: put the ticket's next offset back on the queue, or
// send the ticket's finish-data request.
class ChunkWithPostReadOperation final : public util::InputStream {
 public:
  struct FinishData {
    query_state::SharedQueryState state;
    TicketId ticket_id;
    client::zerv::Client client;
  };
  struct Requeue {
    WorkSender sender;
    TicketWork next;
  };
  using PostReadOperation = std::variant<FinishData, Requeue>;

  ChunkWithPostReadOperation(std::unique_ptr<util::InputStream> body,
                             PostReadOperation operation)
      : body_(std::move(body)), operation_(std::move(operation)) {}

  util::Result<size_t, util::IoError> read_some(uint8_t* dst, size_t capacity) override;

 private:
  util::Result<void, Error> run_operation();

  std::unique_ptr<util::InputStream> body_;
  std::optional<PostReadOperation> operation_;  // taken at the first end of data
};

// The answer of get_pending_chunk.
struct Chunk {
  std::unique_ptr<util::InputStream> reader;
};
struct NotReady {};
struct NoMoreChunks {};
using PendingChunk = std::variant<Chunk, NotReady, NoMoreChunks>;

// Where a fetcher's byte stream takes its chunks from.
class ChunkSource {
 public:
  virtual ~ChunkSource() = default;
  virtual util::Result<PendingChunk, Error> get_pending_chunk() = 0;
};

// The fetcher side: holds both ends of the queue, so the queue stays connected
// while any fetcher runs. Each fetcher owns a copy.
class ChunkProvider final : public ChunkSource {
 public:
  ChunkProvider(WorkSender sender, WorkReceiver receiver,
                query_state::SharedQueryState state)
      : sender_(std::move(sender)),
        receiver_(std::move(receiver)),
        state_(std::move(state)) {}

  // Waits up to 1 ms for an item and fetches it. NotReady: ask again;
  // NoMoreChunks: all tickets were announced and none is left.
  util::Result<PendingChunk, Error> get_pending_chunk() override;

 private:
  util::Result<PendingChunk, Error> when_idle();
  util::Result<PendingChunk, Error> fetch(TicketWork work);

  WorkSender sender_;
  WorkReceiver receiver_;
  query_state::SharedQueryState state_;
};

// The keepalive side: queues each ticket once.
class WorkEnqueuer {
 public:
  struct EnqueueError {
    std::string to_string() const { return "Failed to change query state"; }
  };

  WorkEnqueuer(WorkSender sender, query_state::SharedQueryState state)
      : sender_(std::move(sender)), state_(std::move(state)) {}

  // Queues a ticket not seen before at offset 0. When no fetcher is left to take
  // it the query is marked failed (a fatal client error); only a poisoned query
  // state makes this fail.
  util::Result<void, EnqueueError> enqueue(const TicketId& ticket_id,
                                           client::zerv::Client client);

  // Once the query has finished: waits (bounded) for the fetchers' request
  // attempts that are still being sent. A fetcher pausing between two attempts
  // is not waited for: its next attempt fails the stop check.
  void wait_for_requests_in_flight() const;

 private:
  WorkSender sender_;
  std::vector<TicketId> seen_;  // only the keepalive thread enqueues
  query_state::SharedQueryState state_;
};

// The enqueuer (keepalive side) and the first chunk provider (copied per fetcher).
std::pair<WorkEnqueuer, ChunkProvider> new_query_work_queue(
    const query_state::SharedQueryState& state);

// Sends the finish-data request of `ticket_id`, retried, with the stop check.
client::error::Result<void> finish_data(const query_state::SharedQueryState& state,
                                        const TicketId& ticket_id,
                                        const client::zerv::Client& client);

}  // namespace work_queue
