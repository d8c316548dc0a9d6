// The pull interface for a stream of record batches sharing one schema.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "columnar/record_batch.h"
#include "columnar/status.h"
#include "columnar/type.h"

namespace columnar {

class RecordBatchReader {
 public:
  virtual ~RecordBatchReader() = default;
  virtual SchemaPtr schema() = 0;
  // The next batch, std::nullopt at the end of the stream, or an error.
  virtual Result<std::optional<RecordBatch>> next() = 0;
};

// Hands out batches held in memory, in order.
class InMemoryReader final : public RecordBatchReader {
 public:
  InMemoryReader(SchemaPtr schema, std::vector<RecordBatch> batches);

  SchemaPtr schema() override { return schema_; }
  Result<std::optional<RecordBatch>> next() override;

 private:
  SchemaPtr schema_;
  std::vector<RecordBatch> batches_;
  size_t position_ = 0;
};

// Reads every remaining batch of `reader`.
Result<std::vector<RecordBatch>> read_all(RecordBatchReader& reader);

}  // namespace columnar
