// Reading the Arrow IPC streaming format: a schema message, then dictionary and
// record-batch messages, up to the end-of-stream marker or the end of the data.
//
// Message bodies are used in place: the arrays of a batch are views into the
// body buffer of their message (read into one aligned, recycled allocation from
// a byte stream, or sliced from a buffer already in memory). Only a buffer that
// is not 8-byte aligned inside its body is copied. Every message is checked
// before use: the flatbuffer verifier runs first, each buffer must lie within the
// body, the field nodes must match the schema and the arrays are validated, so
// corrupt input yields an error rather than an out-of-bounds read.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>

#include "columnar/array_data.h"
#include "columnar/ipc/message.h"
#include "columnar/ipc/metadata.h"
#include "columnar/reader.h"
#include "columnar/record_batch.h"
#include "util/io.h"

namespace columnar::ipc {

// Decodes one encapsulated schema message (with or without the continuation
// marker); bytes after it are ignored.
Result<SchemaPtr> read_schema_message(std::span<const uint8_t> bytes);

class StreamReader final : public RecordBatchReader {
 public:
  // Opens a stream that starts with its schema message, which is read here.
  static Result<std::unique_ptr<StreamReader>> open(
      std::unique_ptr<util::InputStream> input, ReadLimits limits = {});
  // The same over a stream the caller keeps alive for the reader's lifetime;
  // message bodies come from `bodies` (see StreamMessageSource).
  static Result<std::unique_ptr<StreamReader>> open(util::InputStream& input,
                                                    ReadLimits limits = {},
                                                    BufferPool bodies = BufferPool());
  // A whole stream in memory; batches are views of `data`.
  static Result<std::unique_ptr<StreamReader>> open(BufferPtr data,
                                                    ReadLimits limits = {});
  // A stream of dictionary and record-batch messages without a schema message,
  // of a schema known beforehand (dictionary ids counted 0, 1, ... in depth-first
  // field order, as StreamWriter assigns them).
  static std::unique_ptr<StreamReader> open_with_schema(SchemaPtr schema,
                                                        util::InputStream& input,
                                                        ReadLimits limits = {});
  // The same, owning the stream.
  static std::unique_ptr<StreamReader> open_with_schema(
      SchemaPtr schema, std::unique_ptr<util::InputStream> input, ReadLimits limits = {});

  SchemaPtr schema() override { return schema_; }
  // The next record batch; dictionary messages on the way are applied.
  Result<std::optional<RecordBatch>> next() override;

  StreamReader(std::unique_ptr<MessageSource> source,
               std::unique_ptr<util::InputStream> owned_input);

 private:
  Status read_schema();
  Status apply_dictionary(const Message& message);

  std::unique_ptr<util::InputStream> owned_input_;
  std::unique_ptr<MessageSource> source_;
  SchemaPtr schema_;
  DictionaryIds dictionary_ids_;
  std::map<int64_t, ArrayDataPtr> dictionaries_;
  bool finished_ = false;
};

// Decodes the record batch of `message` (a RecordBatch message) under `schema`.
Result<RecordBatch> decode_record_batch(
    const Message& message, const SchemaPtr& schema, const DictionaryIds& ids,
    const std::map<int64_t, ArrayDataPtr>& dictionaries);

}  // namespace columnar::ipc
