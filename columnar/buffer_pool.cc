#include "columnar/buffer_pool.h"

#include <algorithm>
#include <bit>
#include <deque>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define COLUMNAR_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define COLUMNAR_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define COLUMNAR_POISON(p, n) ((void)(p), (void)(n))
#define COLUMNAR_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace columnar {
namespace {

struct Block {
  void* memory = nullptr;
  size_t capacity = 0;
};

void free_block(const Block& block) {
  ::operator delete(block.memory, std::align_val_t(kBufferAlignment));
}

// Sizes are rounded up to an eighth of their power of two, so that bodies of
// nearly the same size (batches of strings, say) fit each other's allocations.
size_t rounded_capacity(size_t size) {
  const size_t step = std::max<size_t>(static_cast<size_t>(kBufferAlignment),
                                       std::bit_floor(std::max<size_t>(size, 1)) / 8);
  return (std::max<size_t>(size, 1) + step - 1) / step * step;
}

}  // namespace

struct BufferPool::Shared {
  explicit Shared(size_t max_idle) : max_idle(max_idle) {}
  ~Shared() {
    for (const Block& block : idle) {
      COLUMNAR_UNPOISON(block.memory, block.capacity);
      free_block(block);
    }
  }

  // The idle allocation that fits `size` best, if any.
  std::optional<Block> reuse(size_t size) {
    std::lock_guard lock(mutex);
    auto best = idle.end();
    for (auto it = idle.begin(); it != idle.end(); ++it) {
      const bool fits = it->capacity >= size && it->capacity / 2 <= size;
      if (fits && (best == idle.end() || it->capacity < best->capacity)) best = it;
    }
    if (best == idle.end()) return std::nullopt;
    const Block block = *best;
    idle.erase(best);
    return block;
  }

  void give_back(const Block& block) {
    // Poisoned while idle: a stale pointer into a released buffer still trips
    // the address sanitizer, as it would after a real free.
    COLUMNAR_POISON(block.memory, block.capacity);
    std::optional<Block> evicted;
    {
      std::lock_guard lock(mutex);
      idle.push_back(block);
      if (idle.size() > max_idle) {
        evicted = idle.front();
        idle.pop_front();
      }
    }
    if (evicted) {
      COLUMNAR_UNPOISON(evicted->memory, evicted->capacity);
      free_block(*evicted);
    }
  }

  const size_t max_idle;
  mutable std::mutex mutex;
  std::deque<Block> idle;  // guarded by mutex; oldest first
};

BufferPool::BufferPool(size_t max_idle) : shared_(std::make_shared<Shared>(max_idle)) {}

Result<MutableBufferPtr> BufferPool::take(int64_t size) const {
  if (size < 0 || size > std::numeric_limits<int64_t>::max() / 2) {
    return fail(Error::Code::OutOfMemory, "invalid buffer size " + std::to_string(size));
  }
  const auto wanted = static_cast<size_t>(size);
  std::optional<Block> block = shared_->reuse(wanted);
  if (block) {
    COLUMNAR_UNPOISON(block->memory, block->capacity);
  } else {
    const size_t capacity = rounded_capacity(wanted);
    void* memory =
        ::operator new(capacity, std::align_val_t(kBufferAlignment), std::nothrow);
    if (memory == nullptr) {
      return fail(Error::Code::OutOfMemory,
                  "failed to allocate " + std::to_string(capacity) + " bytes");
    }
    block = Block{memory, capacity};
  }
  // The allocation goes back to the pool if it still exists, else it is freed.
  std::weak_ptr<Shared> pool = shared_;
  std::shared_ptr<void> owner(block->memory, [pool, block = *block](void*) {
    if (auto shared = pool.lock()) {
      shared->give_back(block);
    } else {
      free_block(block);
    }
  });
  return std::make_shared<Buffer>(static_cast<const uint8_t*>(block->memory), size,
                                  static_cast<int64_t>(block->capacity),
                                  std::move(owner));
}

size_t BufferPool::idle_count() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->idle.size();
}

}  // namespace columnar
