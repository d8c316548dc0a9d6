// Schema messages: arrow_schema_to_bytes, read_schema_message and the mapping
// of every type to and from the flatbuffer schema.
#include <gtest/gtest.h>

#include <cstring>

#include "arrow_utils/arrow_utils.h"
#include "columnar/ipc/reader.h"
#include "columnar/ipc/writer.h"
#include "tests/ipc/random_arrays.h"
#include "tests/ipc/test_util.h"

namespace ipc_test {
namespace {

using namespace columnar;

// Reads four bytes in host byte order.
int32_t le32(const std::vector<uint8_t>& bytes, size_t at) {
  int32_t v;
  std::memcpy(&v, bytes.data() + at, 4);
  return v;
}

TEST(SchemaBytesTest, EmptySchemaIsOneAlignedMessage) {
  auto bytes = arrow_utils::arrow_schema_to_bytes(*schema({}));
  ASSERT_TRUE(bytes.ok());
  ASSERT_GE(bytes->size(), 16u);
  EXPECT_EQ(bytes->size() % 64, 0u);
  // The stream marker reads as -1, and the next word is the metadata length: everything after the
  // first eight bytes.
  EXPECT_EQ(le32(*bytes, 0), -1);
  EXPECT_EQ(le32(*bytes, 4), static_cast<int32_t>(bytes->size() - 8));
  auto read = ipc::read_schema_message(*bytes);
  ASSERT_TRUE(read.ok()) << read.error().describe();
  EXPECT_EQ((*read)->num_fields(), 0);
}

TEST(SchemaBytesTest, EveryTypeRoundTripsWithMetadata) {
  auto fields = every_type_schema()->fields();
  fields.push_back(
      field("annotated", int32(), true, metadata({{"unit", "m"}, {"", "empty key"}})));
  fields.push_back(field("sorted_map", map(int32(), utf8(), /*keys_sorted=*/true)));
  fields.push_back(field("ordered", dictionary(uint16(), utf8(), /*ordered=*/true)));
  auto original = schema(fields, metadata({{"origin", "test"}}));
  auto bytes = arrow_utils::arrow_schema_to_bytes(*original);
  ASSERT_TRUE(bytes.ok()) << bytes.error().describe();
  EXPECT_EQ(bytes->size() % 64, 0u);
  EXPECT_EQ(le32(*bytes, 4), static_cast<int32_t>(bytes->size() - 8));

  auto read = ipc::read_schema_message(*bytes);
  ASSERT_TRUE(read.ok()) << read.error().describe();
  EXPECT_TRUE((*read)->equals(*original)) << (*read)->to_string() << "\n"
                                          << original->to_string();

  // A stream reader sees the schema and then the end of the stream.
  auto reader = ipc::StreamReader::open(std::make_unique<ChunkedStream>(*bytes));
  ASSERT_TRUE(reader.ok()) << reader.error().describe();
  EXPECT_TRUE((*reader)->schema()->equals(*original));
  auto next = (*reader)->next();
  ASSERT_TRUE(next.ok());
  // The bytes hold no end marker, yet running out of input after the schema reads as a clean end
  // of stream.
  EXPECT_FALSE(next->has_value());
}

TEST(SchemaBytesTest, OlderFramingWithoutMarkerIsRead) {
  auto original = schema({field("a", utf8()), field("b", list(int64()))});
  auto bytes = arrow_utils::arrow_schema_to_bytes(*original).value();
  // Drops the leading marker, leaving the length prefix and the metadata.
  std::vector<uint8_t> legacy(bytes.begin() + 4, bytes.end());
  auto read = ipc::read_schema_message(legacy);
  ASSERT_TRUE(read.ok()) << read.error().describe();
  EXPECT_TRUE((*read)->equals(*original));
}

TEST(SchemaBytesTest, NonSchemaInputIsRejected) {
  const std::vector<uint8_t> empty;
  EXPECT_FALSE(ipc::read_schema_message(empty).ok());
  const std::vector<uint8_t> end_of_stream = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
  EXPECT_FALSE(ipc::read_schema_message(end_of_stream).ok());
  const std::vector<uint8_t> garbage = {0xFF, 0xFF, 0xFF, 0xFF, 16, 0,  0,  0,
                                        1,    2,    3,    4,    5,  6,  7,  8,
                                        9,    10,   11,   12,   13, 14, 15, 16};
  // Well-framed input whose body is not a valid schema must fail with Invalid, not some other
  // code.
  auto read = ipc::read_schema_message(garbage);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().code, Error::Code::Invalid);

  // A record-batch message where the schema should be.
  auto s = schema({field("x", int32())});
  std::vector<uint8_t> batch_message;
  ASSERT_TRUE(
      ipc::append_record_batch_message(random_batch(s, 3, 1), batch_message).ok());
  read = ipc::read_schema_message(batch_message);
  ASSERT_FALSE(read.ok());
  // The error message must mention the schema, telling the caller which kind of message was
  // expected.
  EXPECT_NE(read.error().message.find("schema"), std::string::npos)
      << read.error().message;
}

}  // namespace
}  // namespace ipc_test
