// Move-only owners of the Arrow C structures that cross the C interface. The
// owner calls the structure's release callback unless the structure has been
// handed on with `export_to`.
#pragma once

#include <utility>

#include "adbc.h"

namespace capi {

template <class T>
class Owned {
 public:
  Owned() = default;
  // Takes the structure over; `from` is left released (release == null).
  explicit Owned(T* from) {
    if (from != nullptr) {
      raw_ = *from;
      from->release = nullptr;
    }
  }
  Owned(Owned&& other) noexcept : raw_(other.raw_) { other.raw_.release = nullptr; }
  Owned& operator=(Owned&& other) noexcept {
    if (this != &other) {
      reset();
      raw_ = other.raw_;
      other.raw_.release = nullptr;
    }
    return *this;
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { reset(); }

  bool valid() const { return raw_.release != nullptr; }
  T* get() { return &raw_; }
  const T* get() const { return &raw_; }
  T* operator->() { return &raw_; }

  // Hands the structure to `out`, which becomes its owner.
  void export_to(T* out) {
    *out = raw_;
    raw_.release = nullptr;
  }

  void reset() {
    if (raw_.release != nullptr) raw_.release(&raw_);
    raw_ = T{};
  }

 private:
  T raw_{};
};

using OwnedSchema = Owned<ArrowSchema>;
using OwnedArray = Owned<ArrowArray>;
using OwnedStream = Owned<ArrowArrayStream>;
using OwnedPartitions = Owned<AdbcPartitions>;

}  // namespace capi
