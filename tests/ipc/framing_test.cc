// Message framing: where a stream may end, the older framing, truncation,
// streams without a schema message and reading bodies in place.
#include <gtest/gtest.h>

#include <set>

#include "columnar/builder.h"
#include "columnar/ipc/reader.h"
#include "columnar/ipc/writer.h"
#include "tests/ipc/canonical_json.h"
#include "tests/ipc/random_arrays.h"
#include "tests/ipc/test_util.h"

namespace ipc_test {
namespace {

using namespace columnar;
using ipc::StreamReader;

// StreamMessages of one stream: the schema message and each record-batch message.
struct StreamMessages {
  SchemaPtr schema;
  std::vector<RecordBatch> batches;
  std::vector<uint8_t> schema_message;
  std::vector<std::vector<uint8_t>> batch_messages;

  // with_schema false leaves the schema message out for open_with_schema; with_end appends the
  // end-of-stream marker after the batches.
  std::vector<uint8_t> joined(bool with_schema = true, bool with_end = false) const {
    std::vector<uint8_t> out = with_schema ? schema_message : std::vector<uint8_t>{};
    for (const auto& m : batch_messages) out.insert(out.end(), m.begin(), m.end());
    if (with_end) ipc::append_end_of_stream(out);
    return out;
  }
};

// 30 random rows split into 9 and 21 rows, each written as its own record-batch message after one
// schema message.
StreamMessages make_messages() {
  StreamMessages p;
  p.schema = schema({field("x", int32()), field("s", utf8()), field("l", list(int64()))});
  const RecordBatch batch = random_batch(p.schema, 30, 11);
  p.batches = {batch.slice(0, 9), batch.slice(9, 21)};
  p.schema_message = ipc::write_schema_message(*p.schema).value();
  for (const RecordBatch& b : p.batches) {
    p.batch_messages.emplace_back();
    EXPECT_TRUE(ipc::append_record_batch_message(b, p.batch_messages.back()).ok());
  }
  return p;
}

// Reads all batches; the error, if any, is returned in `error`.
std::string read_document(StreamReader& reader, std::optional<Error>* error = nullptr) {
  std::vector<RecordBatch> batches;
  while (true) {
    auto next = reader.next();
    if (!next.ok()) {
      if (error) *error = next.error();
      break;
    }
    if (!next->has_value()) break;
    batches.push_back(**next);
  }
  return stream_document(*reader.schema(), batches);
}

TEST(FramingTest, StreamMayEndAtAMessageBoundaryWithOrWithoutEndMarker) {
  const StreamMessages p = make_messages();
  const std::string expected = stream_document(*p.schema, p.batches);
  // Four ChunkedStream variants, with and without the end marker and with eof_error off and on,
  // then the same bytes from memory; each must give both batches with no error.
  for (bool with_end : {false, true}) {
    for (bool eof_error : {false, true}) {
      auto reader = StreamReader::open(
          std::make_unique<ChunkedStream>(p.joined(true, with_end), 3, eof_error));
      ASSERT_TRUE(reader.ok()) << reader.error().describe();
      std::optional<Error> error;
      EXPECT_EQ(read_document(**reader, &error), expected);
      EXPECT_FALSE(error) << error->describe();
      // The end is sticky.
      auto again = (*reader)->next();
      ASSERT_TRUE(again.ok());
      EXPECT_FALSE(again->has_value());
    }
    auto reader = StreamReader::open(to_buffer(p.joined(true, with_end)));
    ASSERT_TRUE(reader.ok());
    EXPECT_EQ(read_document(**reader), expected);
  }
}

TEST(FramingTest, NothingAfterTheEndMarkerIsRead) {
  const StreamMessages p = make_messages();
  auto bytes = p.joined(true, true);
  // Nine bytes after the marker that would fail if read as a message.
  bytes.insert(bytes.end(), {1, 2, 3, 4, 5, 6, 7, 8, 9});
  auto reader = StreamReader::open(std::make_unique<ChunkedStream>(bytes));
  ASSERT_TRUE(reader.ok());
  std::optional<Error> error;
  EXPECT_EQ(read_document(**reader, &error), stream_document(*p.schema, p.batches));
  EXPECT_FALSE(error);
}

TEST(FramingTest, StreamCutInsideAMessageIsAnError) {
  const StreamMessages p = make_messages();
  const auto bytes = p.joined();
  // Cutting exactly after the schema message or after the first batch is a legal end; any other
  // cut falls inside a message.
  const std::set<size_t> boundaries = {
      p.schema_message.size(), p.schema_message.size() + p.batch_messages[0].size()};
  // Every cut from 1 to one short of the full length, each read both from memory and through a
  // ChunkedStream.
  for (size_t cut = 1; cut < bytes.size(); ++cut) {
    std::vector<uint8_t> prefix(bytes.begin(),
                                bytes.begin() + static_cast<std::ptrdiff_t>(cut));
    for (bool in_memory : {false, true}) {
      auto reader = in_memory
                        ? StreamReader::open(to_buffer(prefix))
                        : StreamReader::open(std::make_unique<ChunkedStream>(prefix, 64));
      // Until the schema message is complete, open itself fails, so next is never reached.
      if (cut < p.schema_message.size()) {
        ASSERT_FALSE(reader.ok()) << "cut at " << cut;
        continue;
      }
      ASSERT_TRUE(reader.ok()) << "cut at " << cut;
      std::optional<Error> error;
      read_document(**reader, &error);
      // An error is expected exactly when the cut is not a boundary, and it must be Invalid and
      // mention truncation.
      EXPECT_EQ(error.has_value(), boundaries.count(cut) == 0) << "cut at " << cut;
      if (error) {
        EXPECT_EQ(error->code, Error::Code::Invalid);
        EXPECT_NE(error->message.find("truncated"), std::string::npos) << error->message;
      }
    }
  }
}

TEST(FramingTest, OlderFramingWithoutContinuationMarkerIsRead) {
  const StreamMessages p = make_messages();
  // Dropping the first 4 bytes of each message removes its continuation marker, leaving the length
  // prefix first.
  std::vector<uint8_t> legacy(p.schema_message.begin() + 4, p.schema_message.end());
  for (const auto& m : p.batch_messages)
    legacy.insert(legacy.end(), m.begin() + 4, m.end());
  legacy.insert(legacy.end(), {0, 0, 0, 0});  // the older end-of-stream marker
  const std::string expected = stream_document(*p.schema, p.batches);

  auto from_stream = StreamReader::open(std::make_unique<ChunkedStream>(legacy));
  ASSERT_TRUE(from_stream.ok()) << from_stream.error().describe();
  EXPECT_EQ(read_document(**from_stream), expected);
  // In memory the metadata and bodies now sit at 4-byte boundaries, so they are copied.
  auto from_memory = StreamReader::open(to_buffer(legacy));
  ASSERT_TRUE(from_memory.ok()) << from_memory.error().describe();
  EXPECT_EQ(read_document(**from_memory), expected);
}

TEST(FramingTest, BatchMessagesOfAKnownSchema) {
  // Two dictionary fields, one nested in a list, so the stream carries dictionary batches between
  // the schema and the record batches.
  const auto schema = columnar::schema({field("d", dictionary(int16(), utf8())),
                                        field("l", list(dictionary(int32(), binary())))});
  const RecordBatch batch = random_batch(schema, 12, 5);
  const std::vector<RecordBatch> batches = {batch.slice(0, 5), batch.slice(5, 7)};
  const auto stream = ipc::write_stream(schema, batches).value();
  // Slicing off a separately written schema message of the same size leaves the dictionary and
  // batch messages.
  const auto schema_size = ipc::write_schema_message(*schema).value().size();
  const std::vector<uint8_t> without_schema(
      stream.begin() + static_cast<std::ptrdiff_t>(schema_size), stream.end());
  // The schema comes from the caller, and open_with_schema returns the reader itself rather than a
  // result.
  auto reader = StreamReader::open_with_schema(
      schema, std::make_unique<ChunkedStream>(without_schema));
  EXPECT_EQ(read_document(*reader), stream_document(*schema, batches));
}

TEST(FramingTest, BodiesInMemoryAreUsedInPlace) {
  const StreamMessages p = make_messages();
  const BufferPtr data = to_buffer(p.joined());
  auto reader = StreamReader::open(data);
  ASSERT_TRUE(reader.ok());
  auto batch = (*reader)->next();
  ASSERT_TRUE(batch.ok() && batch->has_value());
  const uint8_t* begin = data->data();
  const uint8_t* end = begin + data->size();
  // Every non-empty buffer of the first batch must point into `data`, meaning the reader wrapped
  // the input rather than copying it.
  for (const ArrayDataPtr& column : (*batch)->columns()) {
    for (const BufferPtr& buffer : column->buffers) {
      if (!buffer || buffer->size() == 0) continue;
      EXPECT_TRUE(buffer->data() >= begin && buffer->data() < end)
          << column->type->to_string();
    }
  }
}

// A byte stream's bodies come from a pool: a batch the host still holds keeps its
// data however many batches follow, and a released batch's body is reused.
TEST(FramingTest, BodiesFromAByteStreamAreRecycledOnlyOnceReleased) {
  // Bodies of one size, each with its own values.
  const SchemaPtr s = schema({field("x", int64(), false)});
  // Eight batches of 500 non-null int64 give bodies of one size, with values b * 1000 + i so each
  // batch is distinct.
  std::vector<RecordBatch> batches;
  for (int64_t b = 0; b < 8; ++b) {
    Int64Builder values;
    for (int64_t i = 0; i < 500; ++i) ASSERT_TRUE(values.append(b * 1000 + i).ok());
    batches.push_back(RecordBatch::make(s, {*values.finish()}, 500).value());
  }
  const auto bytes = ipc::write_stream(s, batches).value();
  const BufferPool bodies;
  // Read in several calls per body, as from a network stream.
  ChunkedStream input(bytes, 1000);
  auto reader = StreamReader::open(input, {}, bodies);
  ASSERT_TRUE(reader.ok()) << reader.error().describe();

  std::vector<RecordBatch> held;
  const uint8_t* released = nullptr;
  int reused = 0;
  // Trace: batch 1 is released at the end of its iteration, so batch 2 can take its body; batch 3
  // cannot, as batch 2 holds that body, and gets a new one, which batch 4 then takes; batches 5
  // and 6 repeat this. Reuse at 2, 4 and 6 gives 3.
  for (size_t i = 0; i < batches.size(); ++i) {
    auto batch = (*reader)->next();
    ASSERT_TRUE(batch.ok() && batch->has_value());
    const uint8_t* body = (*batch)->column(0)->buffers[1]->data();
    reused += body == released;
    // Each batch's values are compared while it is the newest batch, before the next read.
    EXPECT_EQ(stream_document(*s, {**batch}), stream_document(*s, {batches[i]}));
    // Every other batch is held to the end, the others are released at once.
    if (i % 2 == 0) {
      held.push_back(std::move(**batch));
    } else {
      released = body;
    }
  }
  EXPECT_EQ(reused, 3);
  // The held batches still carry their own values after later bodies were reused.
  EXPECT_EQ(stream_document(*s, held),
            stream_document(*s, {batches[0], batches[2], batches[4], batches[6]}));
}

TEST(FramingTest, MisalignedInputIsCopiedAndStillRead) {
  const StreamMessages p = make_messages();
  const auto bytes = p.joined(true, true);
  // Copying at offset 4 of a fresh buffer shifts the stream's start 4 bytes from the start of the
  // allocation.
  auto holder = Buffer::allocate(static_cast<int64_t>(bytes.size()) + 4).value();
  std::copy(bytes.begin(), bytes.end(), holder->mutable_data() + 4);
  auto reader =
      StreamReader::open(Buffer::slice(holder, 4, static_cast<int64_t>(bytes.size())));
  ASSERT_TRUE(reader.ok()) << reader.error().describe();
  EXPECT_EQ(read_document(**reader), stream_document(*p.schema, p.batches));
}

TEST(FramingTest, InputErrorsAreReportedAsIoErrors) {
  class FailingStream final : public util::InputStream {
   public:
    // Every read fails at once, so opening fails while reading the schema message.
    util::Result<size_t, util::IoError> read_some(uint8_t*, size_t) override {
      return util::Err{
          util::IoError{util::IoError::Kind::ConnectionReset, "connection reset"}};
    }
  } failing;
  auto reader = StreamReader::open(failing);
  ASSERT_FALSE(reader.ok());
  // The IoError becomes Error::Code::IoError with its message passed through unchanged.
  EXPECT_EQ(reader.error().code, Error::Code::IoError);
  EXPECT_EQ(reader.error().message, "connection reset");
}

}  // namespace
}  // namespace ipc_test
