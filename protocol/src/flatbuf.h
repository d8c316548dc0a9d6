// Opening the flatbuffer replies (listing pages, table statistics): the buffer is
// verified before any field is read, every string in it, read or not, must be
// UTF-8, and its apparent size (util/apparent_size.h) is bounded, so that decoding
// a reply costs at most a few times its length.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "listing_generated.h"
#include "protocol/src/error.h"
#include "table_stats_generated.h"
#include "util/debug.h"

namespace protocol::flatbuf {

// Verifier limits.
inline constexpr unsigned kMaxDepth = 64;
inline constexpr unsigned kMaxTables = 1'000'000;
inline constexpr size_t kMaxBufferSize = size_t{1} << 31;

// Why a buffer failed verification.
struct InvalidFlatbuffer {
  std::string reason;

  const std::string& to_string() const { return reason; }
  // InvalidFlatbuffer { reason: ".." }
  friend void debug_fmt(util::DebugWriter& w, const InvalidFlatbuffer& e) {
    w.record("InvalidFlatbuffer").field("reason", e.reason).finish();
  }
};

// The verified root table of `body`, or Decode "Failed to deserialize flatbuf"
// with the verifier's error as cause. Instantiated for SchemaListing,
// TableListing and TableStatsReply.
template <class Root>
error::Result<const Root*> root(std::span<const uint8_t> body);

// Decode "Flatbuf missing field: '{}'" (no cause).
error::Error missing_field_error(std::string_view name);

// The text of a verified flatbuffer string.
inline std::string text(const flatbuffers::String& s) {
  return std::string(s.data(), s.size());
}

}  // namespace protocol::flatbuf
