// Writing the Arrow IPC streaming format into memory (metadata version V5, the
// continuation-marker framing, no compression).
//
// Every message is padded so that it starts and ends at a multiple of the
// alignment (64 bytes by default); buffers inside a body start at multiples of 8.
// Sliced arrays are written as if they were whole: offsets are rebased, bitmaps
// at an offset that is not a multiple of 8 are re-packed, children are cut to the
// rows in use, dense union offsets are rebased per child and null counts are
// those of the slice. Every buffer goes straight from the array into the output,
// re-packed or rebased on the way where needed.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "columnar/array_data.h"
#include "columnar/ipc/metadata.h"
#include "columnar/record_batch.h"
#include "columnar/status.h"
#include "columnar/type.h"

namespace columnar::ipc {

struct WriteOptions {
  // Every message's total length is a multiple of this (a power of two, >= 8).
  int64_t alignment = 64;
};

class StreamWriter {
 public:
  // Starts a stream with the schema message of `schema`.
  static Result<StreamWriter> open(SchemaPtr schema, WriteOptions options = {});

  // Writes the dictionaries the batch needs that differ from the ones already
  // written (in full, replacing them), then the batch. The batch's schema must
  // equal the stream's.
  Status write(const RecordBatch& batch);
  // Appends the end-of-stream marker. The writer takes nothing afterwards.
  Status finish();

  const std::vector<uint8_t>& bytes() const { return out_; }
  std::vector<uint8_t> take_bytes() { return std::move(out_); }
  const SchemaPtr& schema() const { return schema_; }

 private:
  StreamWriter(SchemaPtr schema, DictionaryIds ids, WriteOptions options)
      : schema_(std::move(schema)), ids_(std::move(ids)), options_(options) {}

  SchemaPtr schema_;
  DictionaryIds ids_;
  WriteOptions options_;
  std::map<int64_t, ArrayDataPtr> written_dictionaries_;
  std::vector<uint8_t> out_;
  bool finished_ = false;
};

// The schema message of `schema` alone: no end-of-stream marker follows, so
// record-batch messages of the same stream can be appended.
Result<std::vector<uint8_t>> write_schema_message(const Schema& schema,
                                                  WriteOptions options = {});

// Appends one record-batch message holding `batch` to `out`. Dictionary-encoded
// columns need their dictionaries written first (StreamWriter does that).
Status append_record_batch_message(const RecordBatch& batch, std::vector<uint8_t>& out,
                                   WriteOptions options = {});

// Appends one dictionary-batch message for dictionary `id`; with `is_delta` its
// values extend the dictionary already sent under that id.
Status append_dictionary_message(int64_t id, const ArrayData& values, bool is_delta,
                                 std::vector<uint8_t>& out, WriteOptions options = {});

// A whole stream: the schema message, dictionaries, `batches` and the
// end-of-stream marker.
Result<std::vector<uint8_t>> write_stream(SchemaPtr schema,
                                          std::span<const RecordBatch> batches,
                                          WriteOptions options = {});

// The first type within `type` (itself, a child's type or a dictionary's value
// type) that the writer has no layout for, or null when it can write all of it.
const DataType* find_unwritable_type(const DataType& type);

// The bytes of the message bodies that StreamWriter::write sends for `batch`: its
// buffers cut to its rows, and the dictionaries it needs (each in full). Only
// what the batch's rows reference counts, wherever they lie in their buffers.
// Computed from the layout alone, without copying data.
Result<int64_t> body_size(const RecordBatch& batch);

// The 8-byte end-of-stream marker: 0xFFFFFFFF followed by a zero length.
void append_end_of_stream(std::vector<uint8_t>& out);

}  // namespace columnar::ipc
