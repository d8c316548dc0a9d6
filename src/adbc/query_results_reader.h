// The record-batch reader the driver hands to the host for every result: a
// query's results streamed from the server, a blocking query's results already in
// memory, the one-batch readers through which bound data enters ingestion, and
// the results of the metadata calls.
#pragma once

#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "capi/handles.h"
#include "columnar/reader.h"
#include "columnar/record_batch.h"
#include "src/zerv_record_batch_reader.h"

namespace adbc::query_results_reader {

class QueryResultsReader final : public columnar::RecordBatchReader {
 public:
  // Served by the query's own threads; reading to the end or releasing the reader
  // finishes the query.
  static std::unique_ptr<QueryResultsReader> streaming(
      std::unique_ptr<zerv_record_batch_reader::ZervRecordBatchReader> reader);
  // Hands out `batches` in order; holds no server resources.
  static std::unique_ptr<QueryResultsReader> collected(
      columnar::SchemaPtr schema, std::vector<columnar::RecordBatch> batches);
  // A collected reader over one batch, with the batch's schema.
  static std::unique_ptr<QueryResultsReader> from_single_batch(
      columnar::RecordBatch batch);

  columnar::SchemaPtr schema() override;
  columnar::Result<std::optional<columnar::RecordBatch>> next() override;

  bool is_streaming() const { return std::holds_alternative<Streaming>(v_); }

 private:
  struct Streaming {
    std::unique_ptr<zerv_record_batch_reader::ZervRecordBatchReader> reader;
  };
  struct Collected {
    columnar::SchemaPtr schema;
    std::vector<columnar::RecordBatch> batches;
    size_t position = 0;
  };
  explicit QueryResultsReader(std::variant<Streaming, Collected> v) : v_(std::move(v)) {}

  std::variant<Streaming, Collected> v_;
};

// Exports `reader` as an Arrow C stream owned by the host.
capi::OwnedStream to_c_stream(std::unique_ptr<columnar::RecordBatchReader> reader);

}  // namespace adbc::query_results_reader
