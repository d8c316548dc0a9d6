/*
 * Builds hostile reply bytes for decoder tests. The listing, table statistics and schema builders
 * fill a vector with copies of one offset, so every element points at one large object: the wire
 * size stays near that object's size while per-element work grows with references. ipc_message
 * frames a finished flatbuffer Message as encapsulated Arrow IPC. The schema builder uses it
 * directly, and batch_with_values_buffer appends a framed record batch to a schema message written
 * by the columnar library.
 */
#include "tests/support/hostile_replies.h"

#include <cstring>
#include <string>

#include "columnar/ipc/format.h"
#include "columnar/ipc/writer.h"
#include "listing_generated.h"
#include "table_stats_generated.h"

namespace hostile {
namespace {

// Copies the bytes out, since the builder owns its buffer and frees it when it goes out of scope.
std::vector<uint8_t> finished(const flatbuffers::FlatBufferBuilder& b) {
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

}  // namespace

std::vector<uint8_t> listing_sharing_one_entry(bool tables, size_t name_size,
                                               size_t references) {
  namespace fb = protocol::fbs::listing;
  flatbuffers::FlatBufferBuilder b;
  auto entry = fb::CreateListingEntry(b, b.CreateString(std::string(name_size, 'n')));
  // Repeats one offset: e.g. a 1 MiB name with 1000 references costs about 1 MiB plus 4000 bytes
  // of offsets.
  auto entries = b.CreateVector(std::vector(references, entry));
  if (tables) {
    // Zero is passed for the fields before the entries vector.
    b.Finish(fb::CreateTableListing(b, 0, 0, entries));
  } else {
    b.Finish(fb::CreateSchemaListing(b, 0, entries));
  }
  return finished(b);
}

std::vector<uint8_t> table_stats_sharing_one_table(bool vips, size_t string_size,
                                                   size_t references) {
  namespace fb = protocol::fbs::table_stats;
  flatbuffers::FlatBufferBuilder b;
  auto text = b.CreateString(std::string(string_size, '1'));
  // Both offsets start null and only the chosen one is filled; adding a null offset to the table
  // builder leaves that field out.
  flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<fb::VipRange>>> ranges;
  flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<fb::VectorIndexMetadata>>>
      indices;
  if (vips) {
    ranges = b.CreateVector(std::vector(references, fb::CreateVipRange(b, text, 1)));
  } else {
    // All five string fields point at the same string, so each reference reaches it five times.
    auto index = fb::CreateVectorIndexMetadata(b, text, text, text, text, text);
    indices = b.CreateVector(std::vector(references, index));
  }
  // The root table is started only after every vector exists, since flatbuffers forbid building
  // other objects while a table is open.
  fb::TableStatsReplyBuilder root(b);
  root.add_vips(ranges);
  root.add_vector_indices_metadata(indices);
  b.Finish(root.Finish());
  return finished(b);
}

std::vector<uint8_t> schema_sharing_one_field(size_t name_size, size_t references) {
  namespace fb = columnar::format;
  flatbuffers::FlatBufferBuilder b;
  auto type = fb::CreateUtf8(b);
  // The true argument is the field's nullable flag.
  auto field = fb::CreateField(b, b.CreateString(std::string(name_size, 'f')), true,
                               fb::Type::Utf8, type.Union());
  auto schema = fb::CreateSchema(b, fb::Endianness::Little,
                                 b.CreateVector(std::vector(references, field)));
  b.Finish(fb::CreateMessage(b, fb::MetadataVersion::V5, fb::MessageHeader::Schema,
                             schema.Union()));
  return ipc_message(b);
}

std::vector<uint8_t> ipc_message(const flatbuffers::FlatBufferBuilder& message,
                                 const std::vector<uint8_t>& body) {
  // Continuation marker, metadata size, the metadata padded to 8 bytes, the body.
  const uint32_t size = (message.GetSize() + 7) / 8 * 8;
  std::vector<uint8_t> out(8 + size, 0);
  std::memset(out.data(), 0xFF, 4);
  // The size is copied in the host's byte order.
  std::memcpy(out.data() + 4, &size, 4);
  // Bytes between GetSize and the padded size keep the zeros from the vector's initialisation,
  // forming the padding.
  std::memcpy(out.data() + 8, message.GetBufferPointer(), message.GetSize());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::vector<uint8_t> batch_with_values_buffer(int64_t offset, int64_t length) {
  namespace fb = columnar::format;
  std::vector<uint8_t> stream =
      columnar::ipc::write_schema_message(
          *columnar::schema({columnar::field("x", columnar::int32())}))
          .value();
  flatbuffers::FlatBufferBuilder b;
  // One node of 4 rows and no nulls. The buffers are an empty validity buffer and the values at
  // the caller's place; e.g. offset 8 with length 16 ends at 24, past the 16-byte body.
  const std::vector<fb::FieldNode> nodes{fb::FieldNode(4, 0)};
  const std::vector<fb::Buffer> buffers{fb::Buffer(0, 0), fb::Buffer(offset, length)};
  const std::vector<uint8_t> body(16, 0);
  auto batch = fb::CreateRecordBatch(b, 4, b.CreateVectorOfStructs(nodes),
                                     b.CreateVectorOfStructs(buffers));
  b.Finish(fb::CreateMessage(b, fb::MetadataVersion::V5, fb::MessageHeader::RecordBatch,
                             batch.Union(), static_cast<int64_t>(body.size())));
  const auto message = ipc_message(b, body);
  // The stream is the schema message followed by the batch message.
  stream.insert(stream.end(), message.begin(), message.end());
  return stream;
}

}  // namespace hostile
