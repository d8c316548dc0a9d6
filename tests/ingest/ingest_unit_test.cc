// Splitting bound batches into size-limited Arrow IPC payloads, checked by
// decoding every payload with the IPC stream reader.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "columnar/ipc/writer.h"
#include "logging/subscriber.h"
#include "src/ingest.h"
#include "tests/ingest/test_batches.h"
#include "tests/ipc/random_arrays.h"

namespace {

using ingest::BatchSplitter;
using ingest::kMaxPayloadSize;
using ingest::Payload;
using ingest_test::decode;
using ingest_test::make_batch;
using ingest_test::rows_of;
using testing::HasSubstr;

struct Drained {
  std::vector<Payload> payloads;
  std::optional<adbc::error::AdbcError> error;
};

Drained drain(BatchSplitter& splitter) {
  Drained out;
  while (true) {
    auto item = splitter.next();
    if (!item.ok()) {
      out.error = item.error();
      return out;
    }
    if (!item->has_value()) return out;
    out.payloads.push_back(std::move(**item));
  }
}

std::vector<int64_t> row_counts(const std::vector<Payload>& payloads) {
  std::vector<int64_t> counts;
  for (const auto& payload : payloads) {
    int64_t rows = 0;
    for (const auto& batch : decode(payload).batches) rows += batch.num_rows();
    counts.push_back(rows);
  }
  return counts;
}

// The rows of every payload in order, and each payload's own schema checked.
std::vector<ingest_test::json> decoded_rows(const std::vector<Payload>& payloads,
                                            const columnar::Schema& schema) {
  std::vector<ingest_test::json> rows;
  for (const auto& payload : payloads) {
    auto decoded = decode(payload);
    EXPECT_TRUE(decoded.schema && decoded.schema->equals(schema));
    EXPECT_EQ(decoded.batches.size(), 1u);
    for (auto& row : rows_of(decoded.batches)) rows.push_back(std::move(row));
  }
  return rows;
}

uint64_t stream_size(const columnar::RecordBatch& batch) {
  auto bytes = columnar::ipc::write_stream(batch.schema(), std::span(&batch, 1));
  EXPECT_TRUE(bytes.ok());
  return bytes->size();
}

TEST(BatchSplitter, EmptyBatchYieldsNothing) {
  BatchSplitter splitter(make_batch(0), 10 * kMaxPayloadSize, kMaxPayloadSize);
  const Drained out = drain(splitter);
  EXPECT_FALSE(out.error);
  EXPECT_TRUE(out.payloads.empty());
}

TEST(BatchSplitter, BatchWithinTheLimitIsOneStreamOfAllRows) {
  const auto batch = make_batch(500);
  for (const uint64_t estimate : {uint64_t{0}, kMaxPayloadSize}) {
    BatchSplitter splitter(batch, estimate, kMaxPayloadSize);
    const Drained out = drain(splitter);
    ASSERT_FALSE(out.error);
    ASSERT_EQ(out.payloads.size(), 1u);
    EXPECT_EQ(decoded_rows(out.payloads, *batch.schema()), rows_of(batch));
    // The whole stream: schema message first, end-of-stream marker last.
    const Payload& bytes = out.payloads[0];
    EXPECT_EQ(std::vector<uint8_t>(bytes.end() - 8, bytes.end()),
              (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}));
    EXPECT_EQ(bytes.size(), stream_size(batch));
  }
}

// The limit compared with the measured stream: at the limit it is sent, one byte
// over it the piece is halved (the first half taken first).
TEST(BatchSplitter, StreamAtTheLimitIsSentAndOneByteOverIsHalved) {
  const auto batch = make_batch(7);
  const uint64_t size = stream_size(batch);

  BatchSplitter at_limit(batch, 0, size);
  Drained out = drain(at_limit);
  ASSERT_FALSE(out.error);
  EXPECT_EQ(row_counts(out.payloads), (std::vector<int64_t>{7}));

  BatchSplitter over_limit(batch, 0, size - 1);
  out = drain(over_limit);
  ASSERT_FALSE(out.error);
  EXPECT_EQ(row_counts(out.payloads), (std::vector<int64_t>{3, 4}));
  EXPECT_EQ(decoded_rows(out.payloads, *batch.schema()), rows_of(batch));
  for (const auto& payload : out.payloads) EXPECT_LE(payload.size(), size - 1);
}

TEST(BatchSplitter, EstimateAboveTheLimitCutsRowSlicesBeforeSerializing) {
  struct Case {
    int64_t rows;
    uint64_t estimate;
    std::vector<int64_t> slices;
  };
  const Case cases[] = {
      {1000, 12582912, {334, 334, 332}},          // n = 3, 334 rows per chunk
      {10, kMaxPayloadSize + 1, {5, 5}},          // n = 2
      {3, 10 * kMaxPayloadSize, {1, 1, 1}},       // n = 10, one row per chunk
      {4, 1000 * kMaxPayloadSize, {1, 1, 1, 1}},  // fewer slices than chunks
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows);
    const auto batch = make_batch(c.rows);
    BatchSplitter splitter(batch, c.estimate, kMaxPayloadSize);
    const Drained out = drain(splitter);
    ASSERT_FALSE(out.error);
    EXPECT_EQ(row_counts(out.payloads), c.slices);
    EXPECT_EQ(decoded_rows(out.payloads, *batch.schema()), rows_of(batch));
  }
}

TEST(BatchSplitter, SplittingIsLoggedWithItsArithmetic) {
  std::vector<std::string> lines;
  const logging::Subscriber subscriber(
      logging::Filter(logging::LevelFilter::Info),
      {logging::Layer{false, [&](std::string line) { lines.push_back(line); }, {}}});
  logging::ScopedDefault scope(subscriber);

  BatchSplitter splitter(make_batch(1000), 12582912, kMaxPayloadSize);
  ASSERT_FALSE(drain(splitter).error);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("adbc_driver_verodo::ingest"));
  EXPECT_THAT(lines[0],
              HasSubstr("Batch exceeds maximum payload size; splitting into chunks"));
  for (const char* field :
       {"approx_size=12582912", "num_rows=1000", "num_chunks=3", "rows_per_chunk=334"}) {
    EXPECT_THAT(lines[0], HasSubstr(field));
  }
}

TEST(BatchSplitter, SingleRowTooLargeForTheLimitFails) {
  const auto row = make_batch(1, 0, 4096);
  const uint64_t size = stream_size(row);

  // Estimated above the limit and really too large: the message names the limit.
  BatchSplitter estimated(row, size, size - 1);
  Drained out = drain(estimated);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->status, adbc::error::Status::Internal);
  EXPECT_EQ(out.error->message, "A single row exceeds the maximum payload size of " +
                                    std::to_string(size - 1) + " bytes");

  // Estimated within the limit, too large once serialized: the fixed wording.
  BatchSplitter measured(row, 0, size - 1);
  out = drain(measured);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->status, adbc::error::Status::Internal);
  EXPECT_EQ(out.error->message, "A single row exceeds the maximum payload size of 5MB");
}

// The number of requests a batch goes as under `limit`, estimated as send_batch
// estimates it.
size_t request_count(const columnar::RecordBatch& batch, uint64_t limit) {
  auto estimate = ingest::approximate_size(batch);
  EXPECT_TRUE(estimate.ok()) << estimate.error().message;
  BatchSplitter splitter(batch, *estimate, limit);
  const Drained out = drain(splitter);
  EXPECT_FALSE(out.error) << out.error->message;
  return out.payloads.size();
}

// The same rows go as the same requests wherever they lie: in buffers of their
// own, or at the start, the middle or the end of a large array's buffers; for
// every type the IPC writer supports, nested ones included.
TEST(BatchSplitter, RequestsDependOnTheRowsNotOnWhereTheyLie) {
  constexpr int64_t kLarge = 20000;
  constexpr int64_t kRows = 300;
  const auto every_type = ipc_test::every_type_schema();
  for (const auto& field : every_type->fields()) {
    SCOPED_TRACE(field->to_string());
    const auto large =
        ipc_test::random_batch(columnar::schema({field}), kLarge, /*seed=*/11);
    for (const int64_t offset : {int64_t{0}, kLarge / 2 + 3, kLarge - kRows}) {
      SCOPED_TRACE(offset);
      const auto slice = large.slice(offset, kRows);
      // The same rows in buffers of their own, at offset 0.
      const auto own =
          decode(*columnar::ipc::write_stream(slice.schema(), std::span(&slice, 1)))
              .batches.at(0);
      EXPECT_EQ(*ingest::approximate_size(slice), *ingest::approximate_size(own));
      // Limits at which every row fits: the whole stream, and one that needs
      // several requests when the rows are many.
      uint64_t largest_row = 0;
      for (int64_t r = 0; r < kRows; ++r) {
        largest_row = std::max(largest_row, stream_size(own.slice(r, 1)));
      }
      const uint64_t size = stream_size(own);
      for (const uint64_t limit : {size, std::max(size / 3, largest_row)}) {
        EXPECT_EQ(request_count(slice, limit), request_count(own, limit)) << limit;
      }
    }
  }
}

TEST(BatchSplitter, SlicedBatchesAreSentAsTheirOwnRows) {
  const auto batch = make_batch(1000);
  // Any single row fits this limit.
  const uint64_t one_row = stream_size(batch.slice(999, 1)) + 64;
  for (const auto& [offset, length] : {std::pair{0, 1}, {3, 400}, {997, 3}, {8, 992}}) {
    const auto slice = batch.slice(offset, length);
    // Forced through both the arithmetic split and halving.
    const uint64_t limit = std::max(stream_size(slice) / 2 + 1, one_row);
    BatchSplitter splitter(slice, 3 * kMaxPayloadSize, limit);
    const Drained out = drain(splitter);
    ASSERT_FALSE(out.error) << out.error->message;
    EXPECT_EQ(decoded_rows(out.payloads, *batch.schema()), rows_of(slice));
  }
}

TEST(BatchSplitter, EstimateIsTheReferencedBodyPlusFivePercent) {
  const auto batch = make_batch(333);
  auto estimate = ingest::approximate_size(batch);
  ASSERT_TRUE(estimate.ok());
  auto body = columnar::ipc::body_size(batch);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*estimate, static_cast<uint64_t>(*body) * 21 / 20);
  // The body is what the stream carries besides its metadata.
  EXPECT_LT(static_cast<uint64_t>(*body), stream_size(batch));
  EXPECT_GT(static_cast<uint64_t>(*body), stream_size(batch) * 3 / 4);
}

}  // namespace
