// Corrupt, hostile and unsupported input: a clear error, never a crash or an
// out-of-bounds read (the sanitizer builds run these too).
#include <gtest/gtest.h>

#include <cstring>

#include "columnar/ipc/format.h"
#include "columnar/ipc/reader.h"
#include "columnar/ipc/writer.h"
#include "tests/ipc/random_arrays.h"
#include "tests/ipc/test_util.h"
#include "tests/support/hostile_replies.h"

namespace ipc_test {
namespace {

using namespace columnar;
namespace fb = columnar::format;
using ipc::StreamReader;

// A RecordBatch message with the given nodes, buffers and body.
std::vector<uint8_t> batch_message(int64_t length, std::vector<fb::FieldNode> nodes,
                                   std::vector<fb::Buffer> buffers,
                                   std::vector<uint8_t> body, bool compressed = false) {
  flatbuffers::FlatBufferBuilder fbb;
  // An offset of 0 leaves the compression field out of the table, so only a message built with
  // compressed = true carries it.
  auto compression = compressed ? fb::CreateBodyCompression(fbb) : 0;
  auto batch = fb::CreateRecordBatch(fbb, length, fbb.CreateVectorOfStructs(nodes),
                                     fbb.CreateVectorOfStructs(buffers), compression);
  // The header's body length is taken from the body vector itself, so the declared and actual body
  // sizes always agree and only the nodes, buffer descriptors or body contents are made
  // inconsistent.
  fbb.Finish(fb::CreateMessage(fbb, fb::MetadataVersion::V5,
                               fb::MessageHeader::RecordBatch, batch.Union(),
                               static_cast<int64_t>(body.size())));
  // The finished metadata and the body are handed to hostile::ipc_message to make the bytes of one
  // message, which the cases append after a schema message.
  return hostile::ipc_message(fbb, body);
}

// Joins the parts in order into one stream; an empty list gives an empty vector.
std::vector<uint8_t> concat(std::vector<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Reads everything; returns the first error (or none).
std::optional<Error> first_error(const std::vector<uint8_t>& bytes,
                                 ipc::ReadLimits limits = {}) {
  // An error from open, such as one found in the schema message, is returned the same way as one
  // from next.
  auto reader = StreamReader::open(to_buffer(bytes), limits);
  if (!reader.ok()) return reader.error();
  while (true) {
    auto next = (*reader)->next();
    if (!next.ok()) return next.error();
    // An ok result holding no batch is the clean end of the stream; batches read before it are
    // dropped, since only errors matter here.
    if (!next->has_value()) return std::nullopt;
  }
}

// Body of 4 int32 values 0..3 and a 4-row utf8 column "abcd": offsets at 32, data at 64.
std::vector<uint8_t> good_body() {
  // 72 bytes: x values at 0..15, offsets at 32..51 and text at 64..67, zero padding between, so
  // each buffer starts on an 8-byte boundary.
  std::vector<uint8_t> body(72, 0);
  const int32_t ints[4] = {0, 1, 2, 3};
  // Offsets 0..4 give each of the four strings one character: "a", "b", "c", "d".
  const int32_t offsets[5] = {0, 1, 2, 3, 4};
  std::memcpy(body.data(), ints, sizeof(ints));
  std::memcpy(body.data() + 32, offsets, sizeof(offsets));
  std::memcpy(body.data() + 64, "abcd", 4);
  return body;
}

// Every stream case built on good_body starts with this schema message for an int32 column x and a
// utf8 column s.
std::vector<uint8_t> schema_bytes() {
  return ipc::write_schema_message(*schema({field("x", int32()), field("s", utf8())}))
      .value();
}

// One parametrized case: the stream bytes, the Error::Code expected, and a substring that must
// appear in the error's message.
struct BadCase {
  const char* name;
  std::vector<uint8_t> stream;
  Error::Code code;
  const char* message_part;
};

std::vector<BadCase> bad_cases() {
  using N = fb::FieldNode;
  using B = fb::Buffer;
  const auto body = good_body();
  // Both columns have 4 rows and 0 nulls.
  const std::vector<N> nodes = {N(4, 0), N(4, 0)};
  // Five buffers in schema order: x validity (empty), x values of 16 bytes, s validity (empty), s
  // offsets of 20 bytes (5 int32), s data of 4 bytes. Each with_buffers case changes one or more
  // of these against the same body.
  const std::vector<B> buffers = {B(0, 0), B(0, 16), B(0, 0), B(32, 20), B(64, 4)};
  auto with_buffers = [&](std::vector<B> b) {
    return concat({schema_bytes(), batch_message(4, nodes, std::move(b), body)});
  };
  // Same body with offsets 0,3,1,3,4, where the step from 3 to 1 goes backwards while every offset
  // still fits in the 4 data bytes.
  std::vector<uint8_t> decreasing = body;
  const int32_t bad_offsets[5] = {0, 3, 1, 3, 4};
  std::memcpy(decreasing.data() + 32, bad_offsets, sizeof(bad_offsets));

  // A schema message declaring Big endianness and no fields, with no body.
  flatbuffers::FlatBufferBuilder big_endian;
  big_endian.Finish(
      fb::CreateMessage(big_endian, fb::MetadataVersion::V5, fb::MessageHeader::Schema,
                        fb::CreateSchema(big_endian, fb::Endianness::Big).Union()));
  flatbuffers::FlatBufferBuilder bad_unit;
  {
    // A timestamp field whose unit is a value the reader does not know.
    auto type = fb::CreateTimestamp(bad_unit, static_cast<fb::TimeUnit>(17));
    auto f = fb::CreateField(bad_unit, bad_unit.CreateString("t"), true,
                             fb::Type::Timestamp, type.Union());
    auto s =
        fb::CreateSchema(bad_unit, fb::Endianness::Little, bad_unit.CreateVector(&f, 1));
    bad_unit.Finish(fb::CreateMessage(bad_unit, fb::MetadataVersion::V5,
                                      fb::MessageHeader::Schema, s.Union()));
  }
  flatbuffers::FlatBufferBuilder unknown_dictionary;
  {
    // A dictionary batch for id 42 carrying an empty record batch; dictionary_schema declares no
    // dictionary under that id.
    auto rb = fb::CreateRecordBatch(unknown_dictionary, 0);
    auto d = fb::CreateDictionaryBatch(unknown_dictionary, 42, rb);
    unknown_dictionary.Finish(
        fb::CreateMessage(unknown_dictionary, fb::MetadataVersion::V5,
                          fb::MessageHeader::DictionaryBatch, d.Union()));
  }
  // The first two cases are eight-byte prefixes alone, with no metadata or body after them.
  const std::vector<uint8_t> negative_size = {0xFF, 0xFF, 0xFF, 0xFF,
                                              0xF0, 0xFF, 0xFF, 0xFF};
  const std::vector<uint8_t> huge_size = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0x7F};
  // One dictionary-encoded field; no dictionary batch is written for it, so in "batch before its
  // dictionary" the record batch comes first.
  const auto dictionary_schema =
      ipc::write_schema_message(*schema({field("d", dictionary(int32(), utf8()))}))
          .value();

  // Worked bounds for the buffer cases: B(64, 9) ends at 73, one past the 72-byte body; INT64_MAX
  // - 8 + 16 does not fit in int64, so the end of a range must be checked without wrapping; B(0,
  // 8) holds two int32 where four rows need 16 bytes. Every case expects Invalid except the
  // compressed body and the big-endian schema, which expect NotImplemented.
  return {
      {"negative metadata size", negative_size, Error::Code::Invalid,
       "negative metadata size"},
      {"metadata size above the limit", huge_size, Error::Code::Invalid,
       "exceeds the limit"},
      {"not a flatbuffer",
       concat({{0xFF, 0xFF, 0xFF, 0xFF, 8, 0, 0, 0}, {9, 9, 9, 9, 9, 9, 9, 9}}),
       Error::Code::Invalid, "not a valid flatbuffer"},
      {"buffer beyond the body",
       with_buffers({B(0, 0), B(0, 16), B(0, 0), B(32, 20), B(64, 9)}),
       Error::Code::Invalid, "outside the message body"},
      {"buffer offset near the largest integer",
       with_buffers({B(0, 0), B(INT64_MAX - 8, 16), B(0, 0), B(32, 20), B(64, 4)}),
       Error::Code::Invalid, "outside the message body"},
      {"buffer length near the largest integer",
       with_buffers({B(0, 0), B(0, 16), B(0, 0), B(32, INT64_MAX), B(64, 4)}),
       Error::Code::Invalid, "outside the message body"},
      {"an HTML page instead of a stream",
       concat({{'<', 'h', 't', 'm', 'l', '>', 'B', 'a', 'd', ' ', 'G', 'a',
                't', 'e', 'w', 'a', 'y', '<', '/', 'h', 't', 'm', 'l', '>'}}),
       Error::Code::Invalid, "exceeds the limit"},
      {"schema pointing a thousand times at one field with a 1 MiB name",
       hostile::schema_sharing_one_field(size_t{1} << 20, 1000), Error::Code::Invalid,
       "refers to more than it holds"},
      {"negative buffer offset",
       with_buffers({B(0, 0), B(-8, 16), B(0, 0), B(32, 20), B(64, 4)}),
       Error::Code::Invalid, "outside the message body"},
      {"values buffer too short",
       with_buffers({B(0, 0), B(0, 8), B(0, 0), B(32, 20), B(64, 4)}),
       Error::Code::Invalid, "values"},
      {"too few buffers", with_buffers({B(0, 0), B(0, 16), B(0, 0)}),
       Error::Code::Invalid, "fewer buffers"},
      {"too many buffers",
       with_buffers({B(0, 0), B(0, 16), B(0, 0), B(32, 20), B(64, 4), B(0, 0)}),
       Error::Code::Invalid, "buffers"},
      {"too few field nodes",
       concat({schema_bytes(), batch_message(4, {N(4, 0)}, buffers, body)}),
       Error::Code::Invalid, "fewer field nodes"},
      {"too many field nodes",
       concat({schema_bytes(),
               batch_message(4, {N(4, 0), N(4, 0), N(4, 0)}, buffers, body)}),
       Error::Code::Invalid, "field nodes"},
      {"null count above length",
       concat({schema_bytes(), batch_message(4, {N(4, 5), N(4, 0)}, buffers, body)}),
       Error::Code::Invalid, "null count"},
      {"column shorter than the batch",
       concat({schema_bytes(), batch_message(5, nodes, buffers, body)}),
       Error::Code::Invalid, "rows"},
      {"decreasing offsets",
       concat({schema_bytes(), batch_message(4, nodes, buffers, decreasing)}),
       Error::Code::Invalid, "offsets"},
      {"compressed body",
       concat({schema_bytes(), batch_message(4, nodes, buffers, body, true)}),
       Error::Code::NotImplemented, "compressed"},
      {"big-endian schema", hostile::ipc_message(big_endian), Error::Code::NotImplemented,
       "big-endian"},
      {"unknown time unit", hostile::ipc_message(bad_unit), Error::Code::Invalid,
       "time unit"},
      {"dictionary of an unknown id",
       concat({dictionary_schema, hostile::ipc_message(unknown_dictionary)}),
       Error::Code::Invalid, "id 42"},
      {"batch before its dictionary",
       concat({dictionary_schema, batch_message(1, {N(1, 0)}, {B(0, 0), B(0, 4)}, body)}),
       Error::Code::Invalid, "dictionary id 0"},
      {"schema message inside the stream", concat({schema_bytes(), schema_bytes()}),
       Error::Code::Invalid, "schema message"},
  };
}

// Each BadCase from bad_cases runs as its own test.
class BadInputTest : public testing::TestWithParam<BadCase> {};

TEST_P(BadInputTest, GivesAClearError) {
  // The whole stream is read; the first error from open or from any next call is the one checked.
  auto error = first_error(GetParam().stream);
  ASSERT_TRUE(error.has_value());
  // describe() is printed on mismatch so the full error is visible when the code differs.
  EXPECT_EQ(error->code, GetParam().code) << error->describe();
  EXPECT_NE(error->message.find(GetParam().message_part), std::string::npos)
      << error->message;
}

// Test parameter names may hold only letters, digits and underscores, so each other character
// becomes '_': "big-endian schema" becomes big_endian_schema.
INSTANTIATE_TEST_SUITE_P(Cases, BadInputTest, testing::ValuesIn(bad_cases()),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           for (char& c : name) {
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

TEST(BadInputLimitsTest, BodyAboveTheLimitIsRejectedBeforeReading) {
  const auto s = schema({field("x", int64())});
  // 100 int64 rows give a body of at least 800 bytes, far over the 64-byte body limit, while the 1
  // MiB metadata limit lets the schema and batch headers through.
  const auto bytes =
      ipc::write_stream(s, std::vector<RecordBatch>{random_batch(s, 100, 1)}).value();
  auto error = first_error(
      bytes, ipc::ReadLimits{.max_metadata_size = 1 << 20, .max_body_size = 64});
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->message.find("body length"), std::string::npos) << error->message;
  // The same bytes read without error under default limits, so the failure above comes from the
  // body limit alone.
  EXPECT_FALSE(first_error(bytes).has_value());
}

TEST(BadInputLimitsTest, TheGoodCraftedBatchReads) {
  // The base of the cases above is itself valid.
  using N = fb::FieldNode;
  using B = fb::Buffer;
  auto bytes = concat(
      {schema_bytes(),
       batch_message(4, {N(4, 0), N(4, 0)},
                     {B(0, 0), B(0, 16), B(0, 0), B(32, 20), B(64, 4)}, good_body())});
  EXPECT_FALSE(first_error(bytes).has_value());
}

// Every byte of a small stream of many types, changed in a few ways: reading
// must end in a batch list or an error, and the sanitizers watch the reads.
TEST(BadInputMutationTest, CorruptBytesNeverCrash) {
  // Primitive, string, nested, union, dictionary and fixed-width columns, so the changed bytes
  // land in many kinds of metadata and buffers.
  const auto s =
      schema({field("i", int16()), field("s", utf8()), field("l", list(int32())),
              field("st", struct_({field("a", boolean()), field("b", large_binary())})),
              field("u", dense_union({field("x", int8()), field("y", utf8())})),
              field("d", dictionary(int8(), utf8())), field("f", fixed_size_binary(3))});
  // Only 6 rows keep the stream small, since each of its bytes is read up to four more times.
  const auto original =
      ipc::write_stream(s, std::vector<RecordBatch>{random_batch(s, 6, 3)}).value();
  int errors = 0;
  for (size_t i = 0; i < original.size(); ++i) {
    // 0x00, 0xFF, the byte with its top and bottom bits flipped, and the byte plus 1, which wraps
    // 0xFF to 0x00.
    for (uint8_t change : {uint8_t{0x00}, uint8_t{0xFF}, uint8_t(original[i] ^ 0x81),
                           uint8_t(original[i] + 1)}) {
      // Only the 0x00 and 0xFF replacements can equal the byte; the other two always differ from
      // it.
      if (change == original[i]) continue;
      auto bytes = original;
      bytes[i] = change;
      // A change may still decode, for example one inside a value byte, so only the errors are
      // counted.
      errors += first_error(bytes).has_value();
    }
  }
  // At least one change must be caught; the main check is that no read crashed or tripped a
  // sanitizer.
  EXPECT_GT(errors, 0);
}

}  // namespace
}  // namespace ipc_test
