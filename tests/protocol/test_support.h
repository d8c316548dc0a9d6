// Helpers of the protocol tests: building HTTP replies and reading results.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/src/error.h"
#include "protocol/src/http.h"
#include "util/io.h"

// Set by tests/protocol/CMakeLists.txt; VERODO_SOURCE_DIR (set by ctest) wins.
#ifndef PROTOCOL_TEST_SOURCE_DIR
#define PROTOCOL_TEST_SOURCE_DIR "."
#endif

namespace protocol::testing {

// Copies the characters of s byte for byte, so string literals can stand in for bodies.
inline std::vector<uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()),
          reinterpret_cast<const uint8_t*>(s.data()) + s.size()};
}

// Each int keeps only its low eight bits, so 0xFF becomes 255 and 256 would become 0.
inline std::vector<uint8_t> bytes(std::initializer_list<int> values) {
  std::vector<uint8_t> out;
  for (int v : values) out.push_back(static_cast<uint8_t>(v));
  return out;
}

// A body stream that yields its bytes in small chunks and then fails.
class FailingStream : public util::InputStream {
 public:
  FailingStream(std::vector<uint8_t> bytes, util::IoError error)
      : bytes_(std::move(bytes)), error_(std::move(error)) {}
  // Hands out at most three bytes per call, so readers must loop. Once all bytes are out, every
  // further call returns the stored error.
  util::Result<size_t, util::IoError> read_some(uint8_t* dst, size_t capacity) override {
    if (pos_ == bytes_.size()) return util::Err{error_};
    const size_t n = std::min<size_t>({capacity, bytes_.size() - pos_, 3});
    std::copy_n(bytes_.begin() + static_cast<ptrdiff_t>(pos_), n, dst);
    pos_ += n;
    return n;
  }

 private:
  std::vector<uint8_t> bytes_;
  util::IoError error_;
  // Read position in bytes_; it never goes past bytes_.size().
  size_t pos_ = 0;
};

// A canned HTTP response made of a status, header pairs and a body, defaulting to an empty 200
// reply.
struct Reply {
  uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<uint8_t> body;

  // Builds a fresh response on each call, so one Reply can feed several decoders.
  http::HttpResponse build() const {
    http::HttpResponse r;
    r.status = status;
    r.headers = headers;
    r.body = std::make_unique<http::MemoryInputStream>(body);
    return r;
  }
  http::ResponseReader reader() const { return http::ResponseReader(build()); }
};

// The text form of the error of a failed result.
template <class R>
std::string error_text(const R& result) {
  // A successful result gives "<ok>", so a test that expects an error shows that text in its
  // failure message.
  if (result.ok()) return "<ok>";
  return result.error().to_string();
}

// Reads in 256-byte steps until a read returns zero or fails; an error ends the loop without a
// report and returns the bytes read so far.
inline std::vector<uint8_t> read_all(util::InputStream& in) {
  std::vector<uint8_t> out;
  uint8_t buf[256];
  for (;;) {
    auto got = in.read_some(buf, sizeof buf);
    if (!got.ok() || *got == 0) return out;
    out.insert(out.end(), buf, buf + *got);
  }
}

// A golden file of tests/fixtures/protocol (see protocol-generator/generate.mjs).
inline std::vector<uint8_t> fixture(const std::string& name) {
  // VERODO_SOURCE_DIR, when set, overrides the compiled-in root.
  const char* root = std::getenv("VERODO_SOURCE_DIR");
  const std::string path = std::string(root ? root : PROTOCOL_TEST_SOURCE_DIR) +
                           "/tests/fixtures/protocol/" + name;
  std::ifstream in(path, std::ios::binary);
  // The check is non-fatal: a missing file records a failure and the function returns an empty
  // vector.
  EXPECT_TRUE(in.good()) << "missing fixture " << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace protocol::testing
