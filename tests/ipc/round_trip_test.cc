// The writer's output read back by the reader: every type, sliced batches,
// dictionaries (replaced and delta) and the message-level helpers.
#include <gtest/gtest.h>

#include "arrow_utils/arrow_utils.h"
#include "columnar/ipc/reader.h"
#include "columnar/ipc/writer.h"
#include "tests/ipc/canonical_json.h"
#include "tests/ipc/random_arrays.h"
#include "tests/ipc/test_util.h"

namespace ipc_test {
namespace {

using namespace columnar;

// On failure, records a test failure with the error description and returns an empty vector, so
// later size assertions fail instead of dereferencing a bad result.
std::vector<RecordBatch> read_back(const std::vector<uint8_t>& bytes) {
  auto reader = ipc::StreamReader::open(to_buffer(bytes));
  EXPECT_TRUE(reader.ok()) << reader.error().describe();
  if (!reader.ok()) return {};
  auto batches = read_all(**reader);
  EXPECT_TRUE(batches.ok()) << batches.error().describe();
  return batches.ok() ? *batches : std::vector<RecordBatch>{};
}

// A window into the 40-row batch that each case slices and writes.
struct SliceCase {
  int64_t offset;
  int64_t length;
};

class SliceRoundTripTest : public testing::TestWithParam<SliceCase> {};

TEST_P(SliceRoundTripTest, ValuesAndNullCountsSurvive) {
  const auto schema = every_type_schema();
  const RecordBatch whole = random_batch(schema, 40, 7);
  // The slice keeps a nonzero offset into the shared buffers, which the writer has to take into
  // account.
  const RecordBatch slice = whole.slice(GetParam().offset, GetParam().length);
  auto bytes = ipc::write_stream(schema, std::vector<RecordBatch>{slice});
  ASSERT_TRUE(bytes.ok()) << bytes.error().describe();
  EXPECT_EQ(bytes->size() % 64, 8u)
      << "messages are 64-byte multiples, then the 8-byte end";

  auto read = read_back(*bytes);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_TRUE(read[0].schema()->equals(*schema));
  // Compares canonical JSON of what was read against the slice, so values are checked logically
  // rather than by buffer layout.
  EXPECT_EQ(stream_document(*schema, read), stream_document(*schema, {slice}));
  for (int c = 0; c < schema->num_fields(); ++c) {
    EXPECT_EQ(read[0].column(c)->null_count(), slice.column(c)->null_count())
        << schema->field(c)->name();
    // Read columns always start at offset zero, whatever offset the written slice had.
    EXPECT_EQ(read[0].column(c)->offset, 0);
  }
}

// The cases cover the whole batch, an empty slice, the last row alone, and offsets 1, 3, 5 and 7,
// whose validity bits start mid-byte, next to the byte-aligned offset 8.
INSTANTIATE_TEST_SUITE_P(Slices, SliceRoundTripTest,
                         testing::Values(SliceCase{0, 40}, SliceCase{3, 13},
                                         SliceCase{1, 1}, SliceCase{8, 16},
                                         SliceCase{7, 0}, SliceCase{39, 1},
                                         SliceCase{5, 35}),
                         [](const auto& info) {
                           // Test names such as offset3_length13.
                           return "offset" + std::to_string(info.param.offset) +
                                  "_length" + std::to_string(info.param.length);
                         });

TEST(RoundTripTest, DictionariesAreWrittenOnceAndReplacedWhenTheyChange) {
  const auto schema = columnar::schema({field("d", dictionary(int32(), utf8()))});
  const RecordBatch a = random_batch(schema, 10, 1);
  const RecordBatch b = random_batch(schema, 10, 2);
  // Both slices of a share one dictionary, so the second emits none; b (seed 2) brings a different
  // one, and returning to a replaces it again.
  const std::vector<RecordBatch> batches = {a.slice(0, 4), a.slice(4, 6), b, a};
  auto bytes = ipc::write_stream(schema, batches).value();

  // Count the dictionary messages: a, b, and a again.
  ipc::BufferMessageSource source(to_buffer(bytes));
  int dictionaries = 0;
  // Reads messages until the source yields an empty optional at the end of the stream.
  while (true) {
    auto message = source.next();
    ASSERT_TRUE(message.ok());
    if (!message->has_value()) break;
    dictionaries +=
        (*message)->type() == columnar::format::MessageHeader::DictionaryBatch;
  }
  EXPECT_EQ(dictionaries, 3);
  EXPECT_EQ(stream_document(*schema, read_back(bytes)),
            stream_document(*schema, batches));
}

TEST(RoundTripTest, DeltaDictionaryExtendsTheDictionary) {
  const auto type = dictionary(int8(), utf8());
  const auto schema = columnar::schema({field("d", type)});
  // Builds a utf8 array without a validity bitmap; red and green give offsets 0,3,8.
  auto words = [](std::vector<std::string> values) {
    std::string data;
    std::vector<int32_t> offsets{0};
    for (const auto& v : values) {
      data += v;
      offsets.push_back(static_cast<int32_t>(data.size()));
    }
    return ArrayData::make(
        utf8(), static_cast<int64_t>(values.size()),
        {nullptr, Buffer::from_container(std::vector<int32_t>(offsets)),
         Buffer::copy_of(std::string_view(data)).value()});
  };
  // Wraps int8 indices in a dictionary array with no nulls that points at the given values.
  auto indices = [&](std::vector<int8_t> values, ArrayDataPtr dict) {
    const auto length = static_cast<int64_t>(values.size());
    return ArrayData::make(type, length,
                           {nullptr, Buffer::from_container(std::move(values))}, 0, 0, {},
                           std::move(dict));
  };
  auto first = words({"red", "green"});
  auto added = words({"blue"});

  // Builds the stream by hand: schema, dictionary id 0, batch, delta for id 0, batch, end marker.
  std::vector<uint8_t> bytes = ipc::write_schema_message(*schema).value();
  ASSERT_TRUE(ipc::append_dictionary_message(0, *first, false, bytes).ok());
  auto batch1 = RecordBatch::make(schema, {indices({1, 0}, first)}).value();
  ASSERT_TRUE(ipc::append_record_batch_message(batch1, bytes).ok());
  ASSERT_TRUE(ipc::append_dictionary_message(0, *added, /*is_delta=*/true, bytes).ok());
  // batch2 carries only first in memory; index 2 can resolve to blue only through the delta the
  // reader appended, while index 0 still reads red.
  auto batch2 = RecordBatch::make(schema, {indices({2, 0}, first)}).value();
  ASSERT_TRUE(ipc::append_record_batch_message(batch2, bytes).ok());
  ipc::append_end_of_stream(bytes);

  auto read = read_back(bytes);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(stream_document(*schema, read),
            R"({"schema":["d:dictionary<int8,utf8>"],"batches":[)"
            R"({"length":2,"columns":[["green","red"]]},)"
            R"({"length":2,"columns":[["blue","red"]]}]})");
}

TEST(RoundTripTest, SchemaBytesFollowedByBatchMessagesMakeAStream) {
  // The ingestion and fetcher paths: schema bytes, then record-batch messages.
  const auto schema = columnar::schema({field("x", int64()), field("s", utf8())});
  const RecordBatch batch = random_batch(schema, 25, 3);
  std::vector<uint8_t> bytes = arrow_utils::arrow_schema_to_bytes(*schema).value();
  // The 13-row slice at offset 3 must serialise exactly as write_stream would, so the two byte
  // sequences can be compared whole.
  ASSERT_TRUE(ipc::append_record_batch_message(batch.slice(3, 13), bytes).ok());
  ipc::append_end_of_stream(bytes);
  EXPECT_EQ(
      bytes,
      ipc::write_stream(schema, std::vector<RecordBatch>{batch.slice(3, 13)}).value());
}

TEST(RoundTripTest, WriterRejectsAMismatchedBatchAndWritesAfterFinish) {
  const auto schema = columnar::schema({field("x", int64())});
  auto writer = ipc::StreamWriter::open(schema).value();
  const auto other = columnar::schema({field("y", int64())});
  // Same column type but a different field name, so the write fails.
  EXPECT_FALSE(writer.write(random_batch(other, 3, 1)).ok());
  ASSERT_TRUE(writer.finish().ok());
  // After finish, even a batch matching the schema is refused.
  EXPECT_FALSE(writer.write(random_batch(schema, 3, 1)).ok());
}

}  // namespace
}  // namespace ipc_test
