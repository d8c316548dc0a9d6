// Turning ticket data into record batches. Each fetcher thread joins the result
// schema and the data chunks it takes from the work queue into one byte stream,
// decodes it as Arrow IPC and sends each batch over a channel of capacity one.
// The consumer side, ParallelRecordBatchReader, receives from all fetchers,
// records stream errors in the query state, reports an early cancellation once,
// and at the normal end joins the fetchers and then marks the query finished (or
// failed, when a fetcher ended by a fault).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "columnar/ipc/reader.h"
#include "columnar/record_batch.h"
#include "columnar/status.h"
#include "src/channel.h"
#include "src/named_thread.h"
#include "src/query_state.h"
#include "src/work_queue.h"
#include "util/io.h"

namespace stream_assembler {

using BatchOrError = columnar::Result<columnar::RecordBatch>;
using BatchSender = channel::Sender<BatchOrError>;
using BatchReceiver = channel::Receiver<BatchOrError>;

// The byte stream of one fetcher: the schema bytes, then each chunk it takes from
// the work queue. An empty chunk is skipped; the stream ends (with an
// UnexpectedEof error, which the IPC reader takes as its clean end at a message
// boundary) only when no chunk remains.
class ByteStreamReader final : public util::InputStream {
 public:
  ByteStreamReader(std::unique_ptr<work_queue::ChunkSource> chunks,
                   std::vector<uint8_t> schema_bytes,
                   query_state::SharedQueryState state);

  util::Result<size_t, util::IoError> read_some(uint8_t* dst, size_t capacity) override;

  // True once the work queue said that no chunk remains.
  bool chunks_exhausted() const { return chunks_exhausted_; }

  // After an end-of-stream marker inside a chunk: reads what is left of the
  // current chunk (so its post-read operation runs) and delivers the schema
  // again, so that a new IPC stream can start with the next chunk. Returns how
  // many bytes followed the marker.
  util::Result<size_t, util::IoError> restart_after_end_marker();

 private:
  util::Result<size_t, util::IoError> read_current(uint8_t* dst, size_t capacity);
  // Makes the next chunk current; an UnexpectedEof error when none remains.
  util::Result<void, util::IoError> next_chunk();
  // The error that ends the stream of a query that has stopped.
  static util::Err<util::IoError> stopped(const std::string& stop_text);

  std::unique_ptr<work_queue::ChunkSource> chunks_;
  const std::vector<uint8_t> schema_bytes_;
  bool schema_pending_ = true;
  bool chunks_exhausted_ = false;
  std::unique_ptr<util::InputStream> current_;  // null: nothing current
  std::optional<util::IoError> chunk_error_;    // the first failed chunk read
  query_state::SharedQueryState state_;
};

// A read buffer over another stream; reads at least as large as the buffer go
// straight through.
class BufferedInput final : public util::InputStream {
 public:
  explicit BufferedInput(util::InputStream& inner, size_t capacity = 8192)
      : inner_(inner), buffer_(capacity) {}

  util::Result<size_t, util::IoError> read_some(uint8_t* dst, size_t capacity) override;
  // Drops the buffered bytes and says how many there were.
  size_t discard_buffered();

 private:
  util::InputStream& inner_;
  std::vector<uint8_t> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

// The body of one fetcher thread.
class StreamProcessingWorker {
 public:
  // Opens the IPC stream, which reads the schema bytes (no request is sent).
  static columnar::Result<std::unique_ptr<StreamProcessingWorker>> open(
      std::unique_ptr<ByteStreamReader> bytes, BatchSender sender,
      query_state::SharedQueryState state);

  // Sends every batch of the stream, then its error if it fails; stops early when
  // the receiver is gone.
  void run();

 private:
  StreamProcessingWorker(std::unique_ptr<ByteStreamReader> bytes, BatchSender sender,
                         query_state::SharedQueryState state);

  // The next batch; an end-of-stream marker inside a chunk ends that chunk only.
  columnar::Result<std::optional<columnar::RecordBatch>> next_batch();

  std::unique_ptr<ByteStreamReader> bytes_;
  std::unique_ptr<BufferedInput> buffered_;
  // The batches' bodies, recycled once the host has released them; shared by
  // the IPC streams that follow each other after end-of-stream markers.
  columnar::BufferPool bodies_;
  std::unique_ptr<columnar::ipc::StreamReader> ipc_;
  BatchSender sender_;
  query_state::SharedQueryState state_;
};

class ParallelRecordBatchReader {
 public:
  ParallelRecordBatchReader(BatchReceiver receiver,
                            std::vector<named_thread::NamedThread> workers,
                            query_state::SharedQueryState state)
      : receiver_(std::move(receiver)),
        workers_(std::move(workers)),
        state_(std::move(state)) {}

  // The next batch, an error, or the end (nullopt). Blocks until a fetcher
  // delivers or all have stopped; the query's early end is reported once, after
  // every fetcher's batches and errors. Once the host has asked to cancel, the
  // cancellation comes at once instead, without waiting for the fetchers, then
  // the end; errors then carry the Cancelled code.
  columnar::Result<std::optional<columnar::RecordBatch>> next();

  // The fetcher threads not joined yet (after a cancel, or before the end).
  std::vector<named_thread::NamedThread> take_workers() { return std::move(workers_); }

 private:
  // The cancellation error; afterwards nothing more is received.
  columnar::Result<std::optional<columnar::RecordBatch>> report_cancel();
  // The one early-end error.
  columnar::Result<std::optional<columnar::RecordBatch>> report_early_end(
      const std::string& reason);
  columnar::Result<std::optional<columnar::RecordBatch>> on_error(columnar::Error error);
  columnar::Result<std::optional<columnar::RecordBatch>> on_all_stopped(
      std::chrono::steady_clock::time_point start);
  columnar::Status join_query_workers();
  // The code of errors reported for this query: Cancelled once the host asked to
  // cancel.
  columnar::Error::Code error_code() const;

  std::optional<BatchReceiver> receiver_;  // gone once the cancel was reported
  std::vector<named_thread::NamedThread> workers_;
  query_state::SharedQueryState state_;
  bool early_cancellation_reported_ = false;
};

}  // namespace stream_assembler
