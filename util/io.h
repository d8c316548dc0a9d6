// The pull-based byte source shared by the HTTP reply bodies and the Arrow IPC
// stream reader, and the I/O error it reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "util/result.h"

namespace util {

struct IoError {
  enum class Kind { UnexpectedEof, TimedOut, ConnectionReset, Interrupted, Other };
  Kind kind = Kind::Other;
  std::string message;

  const std::string& to_string() const { return message; }
};

// A byte source with read-some semantics: `read_some` blocks until at least one
// byte is available, and returns 0 only at the end of the data.
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual Result<size_t, IoError> read_some(uint8_t* dst, size_t capacity) = 0;
};

// Reads exactly `n` bytes; running out of data first is an UnexpectedEof error.
inline Result<void, IoError> read_exact(InputStream& in, uint8_t* dst, size_t n) {
  while (n > 0) {
    auto got = in.read_some(dst, n);
    if (!got.ok()) return Err{std::move(got).error()};
    if (*got == 0) return Err{IoError{IoError::Kind::UnexpectedEof, "failed to fill whole buffer"}};
    dst += *got;
    n -= *got;
  }
  return {};
}

}  // namespace util
