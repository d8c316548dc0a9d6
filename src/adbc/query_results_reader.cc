/*
 * Serves results from one of two cases held in a variant: the streaming case forwards schema and
 * next to the server-backed reader, and the collected case hands out stored batches in order by an
 * advancing position. The factories build each case, with from_single_batch wrapping one batch in
 * the collected case under that batch's own schema.
 */
#include "src/adbc/query_results_reader.h"

#include "columnar/c_data.h"
#include "logging/log.h"

namespace adbc::query_results_reader {

namespace {
constexpr std::string_view kTarget = LOGGING_TARGET("adbc::query_results_reader");
}  // namespace

std::unique_ptr<QueryResultsReader> QueryResultsReader::streaming(
    std::unique_ptr<zerv_record_batch_reader::ZervRecordBatchReader> reader) {
  return std::unique_ptr<QueryResultsReader>(
      new QueryResultsReader(Streaming{std::move(reader)}));
}

std::unique_ptr<QueryResultsReader> QueryResultsReader::collected(
    columnar::SchemaPtr schema, std::vector<columnar::RecordBatch> batches) {
  return std::unique_ptr<QueryResultsReader>(
      new QueryResultsReader(Collected{std::move(schema), std::move(batches)}));
}

std::unique_ptr<QueryResultsReader> QueryResultsReader::from_single_batch(
    columnar::RecordBatch batch) {
  columnar::SchemaPtr schema = batch.schema();
  std::vector<columnar::RecordBatch> batches;
  batches.push_back(std::move(batch));
  // With one batch the position starts at 0, so the first next returns the batch and the second
  // returns an empty optional.
  return collected(std::move(schema), std::move(batches));
}

columnar::SchemaPtr QueryResultsReader::schema() {
  LOGGING_INFO(kTarget, "AdbcRecordBatchReader::schema");
  if (auto* streaming = std::get_if<Streaming>(&v_)) return streaming->reader->schema();
  return std::get<Collected>(v_).schema;
}

columnar::Result<std::optional<columnar::RecordBatch>> QueryResultsReader::next() {
  if (auto* streaming = std::get_if<Streaming>(&v_)) return streaming->reader->next();
  auto& collected = std::get<Collected>(v_);
  // An empty optional marks the end of the stream, and it keeps coming on every later call; an
  // empty batch list ends at once.
  if (collected.position >= collected.batches.size()) {
    return std::optional<columnar::RecordBatch>();
  }
  // Handed out batches are not kept: the host owns them from now on.
  return std::optional<columnar::RecordBatch>(
      std::move(collected.batches[collected.position++]));
}

capi::OwnedStream to_c_stream(std::unique_ptr<columnar::RecordBatchReader> reader) {
  // Zero-initialized so the struct holds no release callback until export_reader fills it and
  // takes the reader.
  ArrowArrayStream raw{};
  columnar::export_reader(std::move(reader), &raw);
  return capi::OwnedStream(&raw);
}

}  // namespace adbc::query_results_reader
