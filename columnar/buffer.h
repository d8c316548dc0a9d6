// Shared byte buffers.
//
// A `Buffer` is a run of bytes plus an owner that keeps the memory alive: its own
// 64-byte-aligned allocation, a parent buffer it is a view into (a slice, or a
// region of an IPC message body), or a foreign allocation (an imported C array).
// Buffers handed around as `BufferPtr` are immutable; only the builder that
// allocated one writes to it, before sharing it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

#include "columnar/status.h"

namespace columnar {

inline constexpr int64_t kBufferAlignment = 64;

class Buffer;
using BufferPtr = std::shared_ptr<const Buffer>;
using MutableBufferPtr = std::shared_ptr<Buffer>;

class Buffer {
 public:
  // A zero-filled, 64-byte-aligned allocation of `size` bytes (the capacity is
  // rounded up to a multiple of 64).
  static Result<MutableBufferPtr> allocate(int64_t size);
  // A copy of the bytes in a fresh aligned allocation.
  static Result<BufferPtr> copy_of(std::span<const uint8_t> bytes);
  static Result<BufferPtr> copy_of(std::string_view bytes);
  // A view of memory that `owner` keeps alive (the owner may be null for memory
  // that lives forever, such as static data).
  static BufferPtr wrap(const void* data, int64_t size,
                        std::shared_ptr<const void> owner);
  // A buffer that owns a moved-in container (std::string, std::vector<uint8_t>).
  template <class Container>
  static BufferPtr from_container(Container&& container);

  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  const uint8_t* data() const { return data_; }
  // Only for the producer that allocated the buffer, before sharing it.
  uint8_t* mutable_data() { return const_cast<uint8_t*>(data_); }
  int64_t size() const { return size_; }
  // The allocated bytes (>= size) for own allocations; size for views.
  int64_t capacity() const { return capacity_; }
  template <class T>
  const T* data_as() const {
    return reinterpret_cast<const T*>(data_);
  }
  std::span<const uint8_t> span() const { return {data_, static_cast<size_t>(size_)}; }
  std::string_view view() const {
    return {reinterpret_cast<const char*>(data_), static_cast<size_t>(size_)};
  }

  // Shrinks the visible size (for builders that over-allocated); never grows.
  void set_size(int64_t size) {
    if (size <= capacity_) size_ = size;
  }

  // A view of `length` bytes from `offset`, keeping this buffer alive. The range
  // must lie within the buffer.
  static BufferPtr slice(const BufferPtr& parent, int64_t offset, int64_t length);

  // Construction is through the factories; public for std::make_shared.
  Buffer(const uint8_t* data, int64_t size, int64_t capacity,
         std::shared_ptr<const void> owner)
      : data_(data), size_(size), capacity_(capacity), owner_(std::move(owner)) {}

 private:
  const uint8_t* data_;
  int64_t size_;
  int64_t capacity_;
  std::shared_ptr<const void> owner_;
};

template <class Container>
BufferPtr Buffer::from_container(Container&& container) {
  using Owned = std::decay_t<Container>;
  auto owned = std::make_shared<Owned>(std::forward<Container>(container));
  const auto* data = reinterpret_cast<const uint8_t*>(owned->data());
  const auto size =
      static_cast<int64_t>(owned->size() * sizeof(typename Owned::value_type));
  return std::make_shared<Buffer>(data, size, size, std::move(owned));
}

// Growable, 64-byte-aligned bytes for building a buffer; `finish` hands the
// bytes over as a shared buffer and leaves the builder empty.
class BufferBuilder {
 public:
  BufferBuilder() = default;
  BufferBuilder(BufferBuilder&&) noexcept = default;
  BufferBuilder& operator=(BufferBuilder&&) noexcept = default;

  int64_t size() const { return size_; }
  int64_t capacity() const { return buffer_ ? buffer_->capacity() : 0; }
  uint8_t* mutable_data() { return buffer_ ? buffer_->mutable_data() : nullptr; }
  const uint8_t* data() const { return buffer_ ? buffer_->data() : nullptr; }

  // Ensures room for `additional` more bytes.
  Status reserve(int64_t additional);
  // Sets the size, zero-filling new bytes.
  Status resize(int64_t new_size);
  Status append(const void* bytes, int64_t length);
  Status append_zeros(int64_t length);
  template <class T>
  Status append_value(const T& value) {
    return append(&value, sizeof(T));
  }
  // Unchecked append after `reserve`.
  void unsafe_append(const void* bytes, int64_t length) {
    std::memcpy(mutable_data() + size_, bytes, static_cast<size_t>(length));
    size_ += length;
  }

  // The bytes so far (an empty buffer when nothing was appended).
  Result<BufferPtr> finish();

 private:
  MutableBufferPtr buffer_;
  int64_t size_ = 0;
};

}  // namespace columnar
