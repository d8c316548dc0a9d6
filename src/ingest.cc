#include "src/ingest.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <limits>
#include <string>
#include <utility>

#include "columnar/ipc/writer.h"
#include "logging/log.h"
#include "protocol/src/messages/ingest.h"
#include "src/adbc/client_error.h"
#include "src/client/http/signing.h"

namespace ingest {

namespace {

constexpr std::string_view kTarget = LOGGING_TARGET("ingest");

using adbc::error::AdbcError;
using adbc::error::Status;

util::Err<AdbcError> internal(std::string message) {
  return util::Err{AdbcError::make(Status::Internal, std::move(message))};
}

// One Arrow IPC stream: the schema message, the dictionaries the batch needs,
// the batch and the end-of-stream marker.
adbc::error::Result<Payload> serialize(const columnar::RecordBatch& batch) {
  auto written = [&]() -> columnar::Result<Payload> {
    UTIL_ASSIGN_OR_RETURN(auto writer, columnar::ipc::StreamWriter::open(batch.schema()));
    UTIL_TRY(writer.write(batch));
    UTIL_TRY(writer.finish());
    return writer.take_bytes();
  }();
  if (!written.ok()) {
    return internal(
        fmt::format("Failed to serialize batch: {}", written.error().message));
  }
  return std::move(written).value();
}

// ceil(estimate / limit) computed in double precision, saturating, at least 2.
uint64_t chunk_count(uint64_t estimate, uint64_t limit) {
  const double chunks =
      std::ceil(static_cast<double>(estimate) / static_cast<double>(limit));
  // 2^64 is exactly representable; anything at or above it saturates.
  constexpr double kTwoTo64 = 18446744073709551616.0;
  const uint64_t n = chunks >= kTwoTo64 ? std::numeric_limits<uint64_t>::max()
                                        : static_cast<uint64_t>(chunks);
  return std::max<uint64_t>(n, 2);
}

}  // namespace

adbc::error::Result<uint64_t> approximate_size(const columnar::RecordBatch& batch) {
  // Only the bytes the batch's rows reference: a slice of a host's large array
  // shares buffers far larger than its rows, and counting them would split it
  // into needlessly many requests.
  auto body = columnar::ipc::body_size(batch);
  if (!body.ok()) {
    return internal(fmt::format("Failed to serialize batch: {}", body.error().message));
  }
  const auto referenced = static_cast<uint64_t>(*body);
  uint64_t scaled = 0;
  if (__builtin_mul_overflow(referenced, uint64_t{21}, &scaled)) {
    return internal("overflow occurred while applying approximation factor");
  }
  return scaled / 20;
}

BatchSplitter::BatchSplitter(columnar::RecordBatch batch, uint64_t estimated_size,
                             uint64_t max_payload_size)
    : max_payload_size_(max_payload_size) {
  stack_.push_back(Piece{std::move(batch), estimated_size});
}

NextPayload BatchSplitter::next() {
  const uint64_t limit = max_payload_size_;
  while (!stack_.empty()) {
    const Piece piece = std::move(stack_.back());
    stack_.pop_back();
    const int64_t rows = piece.batch.num_rows();
    if (rows == 0) continue;

    if (piece.estimated_size > limit && rows > 1) {
      split_large_batch(piece);
      continue;
    }
    // A single row estimated above the limit is measured rather than refused: the
    // estimate is only an approximation of the stream.
    UTIL_ASSIGN_OR_RETURN(Payload bytes, serialize(piece.batch));
    const uint64_t size = bytes.size();
    if (size <= limit) return std::optional<Payload>(std::move(bytes));
    if (rows == 1) {
      if (piece.estimated_size > limit) {
        return internal(fmt::format(
            "A single row exceeds the maximum payload size of {} bytes", limit));
      }
      return internal("A single row exceeds the maximum payload size of 5MB");
    }
    halve(piece, size);
  }
  return std::optional<Payload>();
}

void BatchSplitter::split_large_batch(const Piece& piece) {
  const uint64_t estimate = piece.estimated_size;
  const auto rows = static_cast<uint64_t>(piece.batch.num_rows());
  const uint64_t chunks = chunk_count(estimate, max_payload_size_);
  const uint64_t rows_per_chunk =
      std::max<uint64_t>(1, rows / chunks + (rows % chunks != 0));
  const uint64_t chunk_estimate = estimate / chunks;
  LOGGING_INFO(kTarget, "Batch exceeds maximum payload size; splitting into chunks",
               logging::text_field("approx_size", estimate),
               logging::text_field("num_rows", rows),
               logging::text_field("num_chunks", chunks),
               logging::text_field("rows_per_chunk", rows_per_chunk));

  // Pushed last slice first, so that the first rows are taken next.
  const uint64_t slices = rows / rows_per_chunk + (rows % rows_per_chunk != 0);
  for (uint64_t i = slices; i-- > 0;) {
    const uint64_t start = i * rows_per_chunk;
    const uint64_t length = std::min(rows_per_chunk, rows - start);
    stack_.push_back(Piece{
        piece.batch.slice(static_cast<int64_t>(start), static_cast<int64_t>(length)),
        chunk_estimate});
  }
}

void BatchSplitter::halve(const Piece& piece, uint64_t serialized_size) {
  const int64_t rows = piece.batch.num_rows();
  const int64_t first = rows / 2;
  stack_.push_back(Piece{piece.batch.slice(first, rows - first), serialized_size / 2});
  stack_.push_back(Piece{piece.batch.slice(0, first), serialized_size / 2});
}

namespace {

// Uploading a smaller payload takes about as long as starting a thread.
constexpr size_t kOverlappedPayloadSize = 256 * 1024;

// A payload with its SHA-256, ready to be signed and sent.
struct Prepared {
  Payload bytes;
  std::string hash;
};
using NextPrepared = adbc::error::Result<std::optional<Prepared>>;

NextPrepared prepare(BatchSplitter& splitter) {
  UTIL_ASSIGN_OR_RETURN(std::optional<Payload> payload, splitter.next());
  if (!payload) return std::optional<Prepared>();
  std::string hash = client::http::payload_hash(*payload);
  return std::optional<Prepared>(Prepared{std::move(*payload), std::move(hash)});
}

// The payloads of every batch of a source in order, each prepared on a helper
// thread while the previous one is sent. The source and the splitters are used
// by one thread at a time: the helper only between a launch and the `get` that
// waits for it.
class PayloadPipeline {
 public:
  explicit PayloadPipeline(const BatchSource& source) : source_(source) {}

  NextPrepared next() {
    if (deferred_error_) {
      auto error = std::move(*deferred_error_);
      deferred_error_.reset();
      return util::Err{std::move(error)};
    }
    while (true) {
      if (!ahead_.valid()) {
        // Nothing is being sent meanwhile: prepared here, when asked for.
        UTIL_TRY(launch(std::launch::deferred));
        if (!ahead_.valid()) return std::optional<Prepared>();  // the source ended
      }
      NextPrepared item = ahead_.get();
      if (!item.ok()) return item;
      if (!item->has_value()) continue;  // that batch is all sent: on to the next
      // The next payload is prepared while the caller sends this one, unless this
      // one is too small for its upload to outlast starting a thread. A failure to
      // read the next batch is reported after this payload went out. When no
      // thread can be started, the payload is prepared when asked for.
      const auto policy = (*item)->bytes.size() >= kOverlappedPayloadSize
                              ? std::launch::async | std::launch::deferred
                              : std::launch::deferred;
      if (auto launched = launch(policy); !launched.ok()) {
        deferred_error_ = launched.error();
      }
      return item;
    }
  }

 private:
  // Starts preparing the next payload, reading batches until one has a piece
  // left; launches nothing at the end of the source.
  adbc::error::Result<void> launch(std::launch policy) {
    while (!splitter_ || splitter_->done()) {
      UTIL_ASSIGN_OR_RETURN(std::optional<columnar::RecordBatch> batch, source_());
      if (!batch) return {};
      UTIL_ASSIGN_OR_RETURN(const uint64_t estimate, approximate_size(*batch));
      splitter_.emplace(std::move(*batch), estimate, kMaxPayloadSize);
    }
    BatchSplitter* splitter = &*splitter_;
    ahead_ = std::async(policy, [splitter] { return prepare(*splitter); });
    return {};
  }

  const BatchSource& source_;
  std::optional<BatchSplitter> splitter_;
  // Declared after splitter_, so destroyed first: the future of std::async waits
  // for a payload still being prepared before the splitter it uses goes.
  std::future<NextPrepared> ahead_;
  std::optional<AdbcError> deferred_error_;
};

}  // namespace

adbc::error::Result<void> send_batches(const client::zerv::Client& client,
                                       protocol::TxId txid,
                                       const protocol::TableRef& table,
                                       const BatchSource& source) {
  PayloadPipeline pipeline(source);
  while (true) {
    UTIL_ASSIGN_OR_RETURN(std::optional<Prepared> payload, pipeline.next());
    if (!payload) return {};
    protocol::messages::ingest::InsertRowsRequest request{
        txid, table, std::move(payload->bytes), std::move(payload->hash)};
    auto inserted = client.insert_rows(request);
    if (!inserted.ok()) return util::Err{client::error::to_adbc_error(inserted.error())};
  }
}

adbc::error::Result<void> send_batch(const client::zerv::Client& client,
                                     protocol::TxId txid, const protocol::TableRef& table,
                                     columnar::RecordBatch batch) {
  std::optional<columnar::RecordBatch> pending(std::move(batch));
  const BatchSource source =
      [&pending]() -> adbc::error::Result<std::optional<columnar::RecordBatch>> {
    return std::exchange(pending, std::nullopt);
  };
  return send_batches(client, txid, table, source);
}

}  // namespace ingest
