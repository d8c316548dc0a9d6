// Recycled allocations for buffers that are filled once and then shared, such as
// the message bodies an IPC reader reads from a byte stream.
//
// A buffer taken from the pool goes back to it when its last user lets go (the
// arrays of a released batch, say), and the next buffer of a similar size reuses
// that allocation. A reader that decodes batch after batch while its host
// releases them thus cycles through a few allocations whose pages stay mapped,
// instead of making the kernel find and zero fresh pages for every batch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "columnar/buffer.h"

namespace columnar {

// A cheap, copyable handle: copies share one pool. Safe to use from several
// threads at once, and buffers may be released on any thread.
class BufferPool {
 public:
  // Keeps at most `max_idle` allocations waiting for reuse; buffers returned
  // beyond that are freed, the oldest idle one first.
  explicit BufferPool(size_t max_idle = 2);

  // An uninitialised 64-byte-aligned buffer of `size` bytes: an idle allocation
  // that fits (without being more than twice the size), or a fresh one.
  Result<MutableBufferPtr> take(int64_t size) const;

  // Allocations waiting for reuse.
  size_t idle_count() const;

  struct Shared;

 private:
  // Owned by the handles only: once the last handle is gone, the idle
  // allocations are freed and buffers still in use are freed when released.
  std::shared_ptr<Shared> shared_;
};

}  // namespace columnar
