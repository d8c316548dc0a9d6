/*
 * Thin wrappers over the columnar IPC reader and the arrow_utils writer, plus the conversion of a
 * columnar error into a protocol Cause whose debug form is an ArrowError record with the raw code
 * name and whose text is the message.
 */
#include "protocol/src/arrow.h"

#include "arrow_utils/arrow_utils.h"
#include "columnar/ipc/reader.h"

namespace protocol::arrow {

columnar::Result<columnar::SchemaPtr> read_schema_message(
    std::span<const uint8_t> bytes) {
  return columnar::ipc::read_schema_message(bytes);
}

columnar::Result<std::vector<uint8_t>> schema_to_bytes(const columnar::Schema& schema) {
  return arrow_utils::arrow_schema_to_bytes(schema);
}

error::Cause arrow_cause(columnar::Error e) {
  std::string debug;
  util::DebugWriter w(debug);
  w.record("ArrowError")
      .field("code", util::DebugRaw{columnar::code_name(e.code)})
      .field("message", e.message)
      .finish();
  // The message is copied here, before the call, because e is moved into the cause within that
  // same call, whose argument order is unspecified.
  std::string text = e.message;
  return error::Cause::with_texts(std::move(e), std::move(text), std::move(debug));
}

error::Error invalid_schema_error(columnar::Error e) {
  return error::Error::decode("Invalid Arrow schema", arrow_cause(std::move(e)));
}

}  // namespace protocol::arrow
