/*
 * Reads encapsulated IPC messages, one per next() call, either from a byte stream or from a buffer
 * already in memory. Both sources read a 4-byte prefix and skip an optional continuation marker to
 * get the metadata size, which they check against ReadLimits. They then verify the metadata with
 * verify_message before taking the body, whose length that check has bounded too. The stream
 * source reads metadata and body into newly allocated or pooled buffers. The buffer source slices
 * its input in place, advancing position_, and copies only metadata that is not 8-byte aligned. A
 * clean end comes back as std::nullopt, and a cut inside a message as a "truncated" Invalid error.
 */
#include "columnar/ipc/message.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

namespace columnar::ipc {
namespace {

constexpr int64_t kBodyAlignment = 8;

// An aligned allocation left uninitialised: the bytes are read into it at once,
// and pages that a short (truncated or hostile) stream never fills stay untouched.
Result<MutableBufferPtr> allocate_metadata(int64_t size) {
  // The size is rounded up to whole alignment units, at least one, so a size of 1 still gets
  // kBufferAlignment bytes; the Buffer is given `size` as its length and `capacity` as what it
  // owns.
  const size_t capacity = static_cast<size_t>(
      std::max<int64_t>((size + kBufferAlignment - 1) / kBufferAlignment, 1) *
      kBufferAlignment);
  // The nothrow form turns an allocation failure into an OutOfMemory error rather than an
  // exception.
  void* memory =
      ::operator new(capacity, std::align_val_t(kBufferAlignment), std::nothrow);
  if (memory == nullptr) {
    return fail(Error::Code::OutOfMemory, "failed to allocate " + std::to_string(size) +
                                              " bytes for an IPC message");
  }
  // Memory from aligned operator new has to be freed by the aligned operator delete with the same
  // alignment, so the deleter passes it again.
  std::shared_ptr<void> owner(
      memory, [](void* p) { ::operator delete(p, std::align_val_t(kBufferAlignment)); });
  return std::make_shared<Buffer>(static_cast<const uint8_t*>(memory), size,
                                  static_cast<int64_t>(capacity), std::move(owner));
}

Error io_error(const util::IoError& e) { return Error::io(e.message); }

Error truncated(const char* what) {
  return Error::invalid(std::string("IPC stream truncated inside ") + what);
}

int32_t load_le32(const uint8_t* p) {
  uint32_t v;
  // memcpy reads the word from any address without an unaligned or type-punned load.
  std::memcpy(&v, p, 4);
  return static_cast<int32_t>(v);
}

// Reads up to 4 bytes; returns how many were read before the end of the data.
Result<size_t> read_prefix_word(util::InputStream& in, uint8_t* dst) {
  // read_some may return fewer bytes than asked for, so the loop keeps reading until all 4 arrive
  // or the data ends.
  size_t got = 0;
  while (got < 4) {
    auto n = in.read_some(dst + got, 4 - got);
    if (!n.ok()) {
      // An UnexpectedEof error counts as an end, just like a read of 0 bytes; the caller decides
      // from `got` whether that end is clean or truncated.
      if (n.error().kind == util::IoError::Kind::UnexpectedEof) return got;
      return util::Err{io_error(n.error())};
    }
    if (*n == 0) return got;
    got += *n;
  }
  return got;
}

// The metadata size that follows an optional continuation marker: checks it
// against the limits. 0 is the end-of-stream marker.
Result<int64_t> check_metadata_size(int32_t size, const ReadLimits& limits) {
  // A second 0xFFFFFFFF right after the continuation marker reads as -1 and is rejected here.
  if (size < 0)
    return invalid("IPC message has a negative metadata size " + std::to_string(size));
  // The size is checked before anything is allocated, so a prefix alone cannot force a large
  // allocation.
  if (size > limits.max_metadata_size) {
    return invalid("IPC message metadata size " + std::to_string(size) +
                   " exceeds the limit of " + std::to_string(limits.max_metadata_size) +
                   " bytes");
  }
  return int64_t{size};
}

Result<int64_t> checked_body_length(const format::Message& header,
                                    const ReadLimits& limits) {
  int64_t length = header.body_length();
  if (length < 0) return invalid("IPC message has a negative body length");
  if (length > limits.max_body_size) {
    return invalid("IPC message body length " + std::to_string(length) +
                   " exceeds the limit of " + std::to_string(limits.max_body_size) +
                   " bytes");
  }
  return length;
}

}  // namespace

Result<const format::Message*> verify_message(const Buffer& metadata,
                                              const ReadLimits& limits) {
  // The verifier checks that every offset stays inside `metadata`, at most 128 levels deep and
  // 1,000,000 tables, so header fields can be read directly afterwards.
  flatbuffers::Verifier verifier(metadata.data(), static_cast<size_t>(metadata.size()),
                                 /*max_depth=*/128, /*max_tables=*/1'000'000);
  if (!format::VerifyMessageBuffer(verifier)) {
    return invalid("IPC message metadata is not a valid flatbuffer Message");
  }
  const format::Message* header = format::GetMessage(metadata.data());
  // header() is null when the union tag is NONE or a type this generated code does not know.
  if (header->header() == nullptr) {
    return invalid("IPC message has no header or an unknown header type");
  }
  if (header->version() < format::MetadataVersion::V4) {
    return fail(Error::Code::NotImplemented,
                "IPC metadata version before V4 is not supported");
  }
  // Both sources read header->body_length() without further checks, relying on this bound.
  UTIL_TRY(checked_body_length(*header, limits));
  return header;
}

Result<std::optional<Message>> StreamMessageSource::next() {
  uint8_t word[4];
  UTIL_ASSIGN_OR_RETURN(size_t got, read_prefix_word(input_, word));
  // Zero bytes where a prefix would start is a clean end, while 1 to 3 bytes is a truncation.
  if (got == 0) return std::nullopt;  // the data ends between messages
  if (got < 4) return util::Err{truncated("a message length prefix")};
  int32_t size = load_le32(word);
  // The comparison is unsigned because the marker, read as int32, is -1.
  if (static_cast<uint32_t>(size) == kContinuationMarker) {
    UTIL_ASSIGN_OR_RETURN(got, read_prefix_word(input_, word));
    // After a marker a short prefix, even one of 0 bytes, is a truncation, since the marker
    // announced a message.
    if (got < 4) return util::Err{truncated("a message length prefix")};
    size = load_le32(word);
  }
  UTIL_ASSIGN_OR_RETURN(int64_t metadata_size, check_metadata_size(size, limits_));
  // A size of 0 is the end-of-stream marker: nothing more is read from the input.
  if (metadata_size == 0) return std::nullopt;

  // The metadata is read straight into an uninitialised buffer of exactly metadata_size bytes.
  UTIL_ASSIGN_OR_RETURN(MutableBufferPtr metadata, allocate_metadata(metadata_size));
  auto read = util::read_exact(input_, metadata->mutable_data(),
                               static_cast<size_t>(metadata_size));
  if (!read.ok()) {
    if (read.error().kind == util::IoError::Kind::UnexpectedEof) {
      return util::Err{truncated("message metadata")};
    }
    return util::Err{io_error(read.error())};
  }
  Message message;
  UTIL_ASSIGN_OR_RETURN(message.header, verify_message(*metadata, limits_));
  message.metadata = metadata;

  int64_t body_length = message.header->body_length();
  // Body buffers come from the pool, and the length has already been bounded by verify_message.
  UTIL_ASSIGN_OR_RETURN(MutableBufferPtr body, bodies_.take(body_length));
  read = util::read_exact(input_, body->mutable_data(), static_cast<size_t>(body_length));
  if (!read.ok()) {
    if (read.error().kind == util::IoError::Kind::UnexpectedEof) {
      return util::Err{truncated("a message body")};
    }
    return util::Err{io_error(read.error())};
  }
  message.body = std::move(body);
  return message;
}

Result<std::optional<Message>> BufferMessageSource::next() {
  const int64_t size = data_->size();
  const uint8_t* base = data_->data();
  // The end is clean only when every byte has been consumed exactly.
  if (position_ == size) return std::nullopt;
  // Checks are written as size - position_ < n so that position_ + n cannot overflow.
  if (size - position_ < 4) return util::Err{truncated("a message length prefix")};
  int32_t prefix = load_le32(base + position_);
  position_ += 4;
  if (static_cast<uint32_t>(prefix) == kContinuationMarker) {
    if (size - position_ < 4) return util::Err{truncated("a message length prefix")};
    prefix = load_le32(base + position_);
    position_ += 4;
  }
  UTIL_ASSIGN_OR_RETURN(int64_t metadata_size, check_metadata_size(prefix, limits_));
  if (metadata_size == 0) {
    // Jumping to the end makes later calls return std::nullopt and position() report trailing
    // bytes as consumed.
    position_ = size;  // nothing after the end-of-stream marker is read
    return std::nullopt;
  }
  if (size - position_ < metadata_size) return util::Err{truncated("message metadata")};

  Message message;
  // The verifier needs the flatbuffer 8-byte aligned; the older framing puts it
  // at a 4-byte boundary, so such metadata is copied.
  BufferPtr metadata = Buffer::slice(data_, position_, metadata_size);
  // The check is on the real address, not the offset: without a continuation marker, the metadata
  // starts 4 bytes after an 8-aligned message start.
  if (reinterpret_cast<uintptr_t>(metadata->data()) % kBodyAlignment != 0) {
    UTIL_ASSIGN_OR_RETURN(metadata, Buffer::copy_of(metadata->span()));
  }
  UTIL_ASSIGN_OR_RETURN(message.header, verify_message(*metadata, limits_));
  message.metadata = std::move(metadata);
  // position_ moves by metadata_size in the input, whether or not the metadata was copied.
  position_ += metadata_size;

  int64_t body_length = message.header->body_length();
  if (size - position_ < body_length) return util::Err{truncated("a message body")};
  // The body shares data_ and is not copied.
  message.body = Buffer::slice(data_, position_, body_length);
  position_ += body_length;
  return message;
}

}  // namespace columnar::ipc
