// Arrow helpers shared by the protocol messages and the query reader.
#pragma once

#include <cstdint>
#include <vector>

#include "columnar/status.h"
#include "columnar/type.h"

namespace arrow_utils {

// The bytes of one encapsulated IPC schema message for `schema`: the 0xFFFFFFFF
// continuation marker, the 32-bit metadata size and the flatbuffer Message
// (metadata V5) padded to a multiple of 64 bytes. No end-of-stream marker
// follows, so record-batch messages of the same stream can be appended.
columnar::Result<std::vector<uint8_t>> arrow_schema_to_bytes(
    const columnar::Schema& schema);

}  // namespace arrow_utils
