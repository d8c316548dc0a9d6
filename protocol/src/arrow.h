// The two Arrow IPC conversions the protocol needs: reading one encapsulated
// schema message, and writing a schema as such a message.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "columnar/status.h"
#include "columnar/type.h"
#include "protocol/src/error.h"

namespace protocol::arrow {

// One encapsulated schema message, with or without the continuation marker.
columnar::Result<columnar::SchemaPtr> read_schema_message(std::span<const uint8_t> bytes);

// The schema as one encapsulated IPC schema message without end-of-stream marker.
columnar::Result<std::vector<uint8_t>> schema_to_bytes(const columnar::Schema& schema);

// An Arrow error as the cause of a protocol error.
error::Cause arrow_cause(columnar::Error e);

// Decode "Invalid Arrow schema" with the Arrow error as cause.
error::Error invalid_schema_error(columnar::Error e);

}  // namespace protocol::arrow
