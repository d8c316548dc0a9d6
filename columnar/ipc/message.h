// Encapsulated IPC messages: the framing that carries each flatbuffer `Message`
// and its body through a stream.
//
//   [0xFFFFFFFF] [int32 metadata size M] [M bytes: flatbuffer + padding] [body]
//
// The older framing without the 0xFFFFFFFF continuation marker (the size alone)
// is read too. A size of 0 is the end-of-stream marker.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "columnar/buffer.h"
#include "columnar/buffer_pool.h"
#include "columnar/ipc/format.h"
#include "columnar/status.h"
#include "util/io.h"

namespace columnar::ipc {

inline constexpr uint32_t kContinuationMarker = 0xFFFFFFFFu;

// Upper bounds that keep a corrupt or hostile size prefix from making the reader
// allocate without limit.
struct ReadLimits {
  int64_t max_metadata_size = int64_t{64} << 20;
  int64_t max_body_size = int64_t{4} << 30;
};

// One decoded message. `header` points into `metadata` and has been checked by
// the flatbuffer verifier.
struct Message {
  BufferPtr metadata;
  const format::Message* header = nullptr;
  // The body bytes (empty for schema messages), 8-byte aligned.
  BufferPtr body;

  format::MessageHeader type() const { return header->header_type(); }
};

// Where messages come from. Two sources exist: a byte stream, whose bodies are
// read into aligned buffers recycled through a pool, and a buffer already in
// memory, whose bodies are used in place.
class MessageSource {
 public:
  virtual ~MessageSource() = default;
  // The next message, or std::nullopt at a clean end: the end of the data (or an
  // UnexpectedEof error) where the next size prefix would start, or the
  // end-of-stream marker. A message cut short anywhere else is an error.
  virtual Result<std::optional<Message>> next() = 0;
};

class StreamMessageSource final : public MessageSource {
 public:
  // Bodies come from `bodies`: by default a pool of this source's own; a caller
  // that reads several streams one after another can share one pool among them.
  explicit StreamMessageSource(util::InputStream& input, ReadLimits limits = {},
                               BufferPool bodies = BufferPool())
      : input_(input), limits_(limits), bodies_(std::move(bodies)) {}
  Result<std::optional<Message>> next() override;

 private:
  util::InputStream& input_;
  ReadLimits limits_;
  BufferPool bodies_;
};

class BufferMessageSource final : public MessageSource {
 public:
  explicit BufferMessageSource(BufferPtr data, ReadLimits limits = {})
      : data_(std::move(data)), limits_(limits) {}
  Result<std::optional<Message>> next() override;
  // Bytes consumed so far.
  int64_t position() const { return position_; }

 private:
  BufferPtr data_;
  ReadLimits limits_;
  int64_t position_ = 0;
};

// Verifies `metadata` as a flatbuffer Message and checks the fields every
// message needs (a known header, a sane body length).
Result<const format::Message*> verify_message(const Buffer& metadata,
                                              const ReadLimits& limits);

}  // namespace columnar::ipc
