/*
 * Allocates zero-filled, aligned memory owned through a shared pointer, and wraps or slices
 * existing memory without copying. A builder grows its buffer by at least doubling until finish
 * hands it over as an immutable buffer and empties the builder.
 */
#include "columnar/buffer.h"

#include <algorithm>
#include <limits>
#include <new>

namespace columnar {
namespace {

struct AlignedFree {
  void operator()(void* p) const {
    ::operator delete(p, std::align_val_t(kBufferAlignment));
  }
};

int64_t round_up_to_alignment(int64_t size) {
  return (size + kBufferAlignment - 1) / kBufferAlignment * kBufferAlignment;
}

}  // namespace

Result<MutableBufferPtr> Buffer::allocate(int64_t size) {
  // The upper bound keeps the rounding below from overflowing int64.
  if (size < 0 || size > std::numeric_limits<int64_t>::max() - kBufferAlignment) {
    return fail(Error::Code::OutOfMemory, "invalid buffer size " + std::to_string(size));
  }
  // Even a zero size gets one alignment unit of capacity, so a successful allocation always has
  // memory behind it.
  const int64_t capacity =
      std::max<int64_t>(round_up_to_alignment(size), kBufferAlignment);
  void* memory = ::operator new(static_cast<size_t>(capacity),
                                std::align_val_t(kBufferAlignment), std::nothrow);
  if (memory == nullptr) {
    return fail(Error::Code::OutOfMemory,
                "failed to allocate " + std::to_string(capacity) + " bytes");
  }
  std::memset(memory, 0, static_cast<size_t>(capacity));
  // The deleter releases the memory with the same alignment used to allocate it.
  std::shared_ptr<void> owner(memory, AlignedFree{});
  return std::make_shared<Buffer>(static_cast<const uint8_t*>(memory), size, capacity,
                                  std::move(owner));
}

Result<BufferPtr> Buffer::copy_of(std::span<const uint8_t> bytes) {
  UTIL_ASSIGN_OR_RETURN(auto buffer, allocate(static_cast<int64_t>(bytes.size())));
  if (!bytes.empty()) std::memcpy(buffer->mutable_data(), bytes.data(), bytes.size());
  return BufferPtr(std::move(buffer));
}

Result<BufferPtr> Buffer::copy_of(std::string_view bytes) {
  return copy_of(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()),
                                          bytes.size()));
}

BufferPtr Buffer::wrap(const void* data, int64_t size,
                       std::shared_ptr<const void> owner) {
  return std::make_shared<Buffer>(static_cast<const uint8_t*>(data), size, size,
                                  std::move(owner));
}

BufferPtr Buffer::slice(const BufferPtr& parent, int64_t offset, int64_t length) {
  // The parent itself is passed as the owner; the capacity equals the sliced length.
  return std::make_shared<Buffer>(parent->data() + offset, length, length, parent);
}

Status BufferBuilder::reserve(int64_t additional) {
  // Negative requests, and totals that would reach half the int64 range, are rejected before the
  // sum is formed.
  if (additional < 0 || size_ > std::numeric_limits<int64_t>::max() / 2 - additional) {
    return fail(Error::Code::OutOfMemory, "buffer size overflow");
  }
  const int64_t needed = size_ + additional;
  if (needed <= capacity()) return {};
  // Growth at least doubles: size 10 with capacity 16 reserving 20 needs 30 and gets 32. Only the
  // first size_ bytes are copied, and the rest of the new buffer stays zero.
  const int64_t new_capacity = std::max(needed, capacity() * 2);
  UTIL_ASSIGN_OR_RETURN(auto grown, Buffer::allocate(new_capacity));
  if (size_ > 0)
    std::memcpy(grown->mutable_data(), buffer_->data(), static_cast<size_t>(size_));
  buffer_ = std::move(grown);
  return {};
}

Status BufferBuilder::resize(int64_t new_size) {
  if (new_size > size_) {
    UTIL_TRY(reserve(new_size - size_));
    // Bytes past size_ may hold data from before a shrinking resize.
    std::memset(mutable_data() + size_, 0, static_cast<size_t>(new_size - size_));
  }
  // A negative new size leaves the builder empty rather than negative.
  size_ = std::max<int64_t>(new_size, 0);
  return {};
}

Status BufferBuilder::append(const void* bytes, int64_t length) {
  UTIL_TRY(reserve(length));
  if (length > 0) unsafe_append(bytes, length);
  return {};
}

Status BufferBuilder::append_zeros(int64_t length) { return resize(size_ + length); }

Result<BufferPtr> BufferBuilder::finish() {
  if (!buffer_) {
    UTIL_ASSIGN_OR_RETURN(auto empty, Buffer::allocate(0));
    return BufferPtr(std::move(empty));
  }
  buffer_->set_size(size_);
  // After the hand-over the builder holds no buffer and has size 0, so it can be reused from
  // scratch.
  BufferPtr result = std::move(buffer_);
  buffer_.reset();
  size_ = 0;
  return result;
}

}  // namespace columnar
