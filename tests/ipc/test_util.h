// Helpers shared by the IPC tests.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "columnar/buffer.h"
#include "util/io.h"

namespace ipc_test {

inline std::string source_dir() {
  const char* dir = std::getenv("VERODO_SOURCE_DIR");
  // Test discovery runs without the environment, hence the compiled-in default.
  return dir ? dir : VERODO_SOURCE_DIR_DEFAULT;
}

inline std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A byte stream over memory that hands out at most `chunk` bytes per read and
// can end with an error instead of a zero-length read.
class ChunkedStream final : public util::InputStream {
 public:
  explicit ChunkedStream(std::vector<uint8_t> bytes, size_t chunk = 7,
                         bool eof_error = false)
      : bytes_(std::move(bytes)), chunk_(chunk), eof_error_(eof_error) {}

  util::Result<size_t, util::IoError> read_some(uint8_t* dst, size_t capacity) override {
    size_t n = std::min({capacity, chunk_, bytes_.size() - position_});
    if (n == 0 && eof_error_) {
      return util::Err{
          util::IoError{util::IoError::Kind::UnexpectedEof, "no more chunks"}};
    }
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(position_), n, dst);
    position_ += n;
    return n;
  }

 private:
  std::vector<uint8_t> bytes_;
  size_t chunk_;
  bool eof_error_;
  size_t position_ = 0;
};

inline columnar::BufferPtr to_buffer(const std::vector<uint8_t>& bytes) {
  return columnar::Buffer::copy_of(std::span<const uint8_t>(bytes)).value();
}

}  // namespace ipc_test
