/*
 * Turns a schema into the bytes of one IPC schema message through the columnar writer.
 */
#include "arrow_utils/arrow_utils.h"

#include "columnar/ipc/writer.h"

namespace arrow_utils {

columnar::Result<std::vector<uint8_t>> arrow_schema_to_bytes(
    const columnar::Schema& schema) {
  // An alignment of 64 gives the padding that the declaration in the header promises.
  return columnar::ipc::write_schema_message(
      schema, columnar::ipc::WriteOptions{.alignment = 64});
}

}  // namespace arrow_utils
