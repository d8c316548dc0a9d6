// Sending one bound record batch to a server table as row-insertion requests,
// each carrying one Arrow IPC stream of at most 5 MiB.
//
// The batch's size is first estimated from the bytes its rows reference; a batch
// estimated above the limit is cut into row slices arithmetically, and only pieces
// that are expected to fit are serialized. A piece whose stream still turns out too large
// is halved. Slices share the bound batch's buffers, so no column data is copied
// apart from the one payload being sent.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "columnar/record_batch.h"
#include "protocol/src/lib.h"
#include "src/adbc/error.h"
#include "src/client/zerv/client.h"

namespace ingest {

// The largest payload of one row-insertion request.
inline constexpr uint64_t kMaxPayloadSize = 5 * 1024 * 1024;

// The bytes of one Arrow IPC stream, or nothing once every piece is handed out.
using Payload = std::vector<uint8_t>;
using NextPayload = adbc::error::Result<std::optional<Payload>>;

// The expected stream size of a batch: the bytes its rows reference in its
// buffers (and its dictionaries), as the IPC writer would send them, plus 5%.
adbc::error::Result<uint64_t> approximate_size(const columnar::RecordBatch& batch);

// Cuts a batch into pieces whose stream fits `max_payload_size` and serializes
// them in row order. Owned by one send_batch call.
class BatchSplitter {
 public:
  BatchSplitter(columnar::RecordBatch batch, uint64_t estimated_size,
                uint64_t max_payload_size);

  // The next payload, nothing at the end, or an INTERNAL error after which the
  // splitter must not be asked again.
  NextPayload next();
  // Whether every piece has been handed out.
  bool done() const { return stack_.empty(); }

 private:
  struct Piece {
    columnar::RecordBatch batch;
    uint64_t estimated_size;
  };

  // Replaces a piece estimated above the limit by consecutive row slices.
  void split_large_batch(const Piece& piece);
  // Replaces a piece whose stream was too large by its two halves.
  void halve(const Piece& piece, uint64_t serialized_size);

  // The pending pieces; the back is taken next.
  std::vector<Piece> stack_;
  uint64_t max_payload_size_;
};

// The next batch to send, nothing at the end, or an error. Asked on the calling
// thread only: a host's stream may not be read from another thread.
using BatchSource =
    std::function<adbc::error::Result<std::optional<columnar::RecordBatch>>()>;

// Sends every batch of `source` to `table` within transaction `txid`, each as one
// or more row-insertion requests, in order and one request at a time from the
// calling thread. The first failure ends the call; payloads sent before it stay
// with the transaction.
//
// Serializing and hashing a payload takes about as long as uploading it: the next
// payload is prepared on a helper thread while the current one is sent.
adbc::error::Result<void> send_batches(const client::zerv::Client& client,
                                       protocol::TxId txid,
                                       const protocol::TableRef& table,
                                       const BatchSource& source);

// send_batches for one batch.
adbc::error::Result<void> send_batch(const client::zerv::Client& client,
                                     protocol::TxId txid, const protocol::TableRef& table,
                                     columnar::RecordBatch batch);

}  // namespace ingest
