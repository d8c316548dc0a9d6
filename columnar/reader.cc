#include "columnar/reader.h"

namespace columnar {

InMemoryReader::InMemoryReader(SchemaPtr schema, std::vector<RecordBatch> batches)
    : schema_(std::move(schema)), batches_(std::move(batches)) {}

Result<std::optional<RecordBatch>> InMemoryReader::next() {
  if (position_ >= batches_.size()) return std::optional<RecordBatch>();
  // Hand the batch over: a reader is read once, and this frees its memory early.
  return std::optional<RecordBatch>(std::move(batches_[position_++]));
}

Result<std::vector<RecordBatch>> read_all(RecordBatchReader& reader) {
  std::vector<RecordBatch> batches;
  while (true) {
    UTIL_ASSIGN_OR_RETURN(auto batch, reader.next());
    if (!batch) return batches;
    batches.push_back(std::move(*batch));
  }
}

}  // namespace columnar
