/*
 * Encodes schemas, record batches and dictionaries as framed IPC messages appended to a byte
 * vector. For each batch, a BodyBuilder walks the columns depth-first. It records a field node per
 * array, and a BodyPart plus a buffer entry per buffer, so the body's layout and size are known
 * before any data is copied. append_message then sizes the output once, writes the flatbuffer
 * metadata and has each part copy, re-pack or rebase its bytes into place. StreamWriter keeps the
 * schema's dictionary ids and the dictionaries already sent, so each write emits only changed
 * dictionaries ahead of its batch.
 */
#include "columnar/ipc/writer.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "columnar/ipc/format.h"
#include "columnar/ipc/message.h"

namespace columnar::ipc {
namespace fb = format;
namespace {

// Buffers within a body start at multiples of this: add_part pads each buffer's length up to it,
// so a 13-byte buffer takes 16 bytes and the next buffer starts 16 bytes later.
constexpr int64_t kBufferPadding = 8;

// Rounds n up to a multiple of alignment, leaving exact multiples and 0 unchanged: pad_to(13, 8) =
// 20 / 8 * 8 = 16, and pad_to(16, 8) = 16.
int64_t pad_to(int64_t n, int64_t alignment) {
  return (n + alignment - 1) / alignment * alignment;
}

Status check_options(const WriteOptions& options) {
  const int64_t a = options.alignment;
  // a & (a - 1) clears the lowest set bit, so it is zero only for powers of two: 64 passes, while
  // 24 gives 24 & 23 = 16 and is rejected, as is any value below 8.
  if (a < 8 || (a & (a - 1)) != 0) {
    return invalid("IPC write alignment must be a power of two of at least 8, got " +
                   std::to_string(a));
  }
  return {};
}

// Types without a layout of this writer: views and run-end encoding.
bool has_ipc_layout(const DataType& type) {
  switch (type.id()) {
    case TypeId::BinaryView:
    case TypeId::Utf8View:
    case TypeId::ListView:
    case TypeId::LargeListView:
    case TypeId::RunEndEncoded:
      return false;
    default:
      return true;
  }
}

// One buffer of a message body, copied into the output only when the body is
// written: so the layout (and the body's size) is known without touching the data,
// and bitmaps and offsets are re-packed or rebased straight into the output.
struct BodyPart {
  enum class Kind {
    Bytes,      // `length` bytes of `source` from byte `start`
    Bits,       // `bits` bits of `source` from bit `start`, in `length` bytes
    Offsets32,  // `length` bytes of int32 offsets from element `start`, minus `base`
    Offsets64,  // the same with int64 offsets
  };
  // Which fields matter depends on kind: start is a byte index for Bytes, a bit index for Bits and
  // an element index for the offset kinds; base is used only by the offset kinds, and bits only by
  // Bits.
  Kind kind = Kind::Bytes;
  BufferPtr source;  // null: an absent buffer of length 0
  int64_t start = 0;
  int64_t length = 0;
  int64_t base = 0;
  int64_t bits = 0;

  void write(uint8_t* out) const {
    // Absent and empty parts write nothing; the bytes append_message reserved for the body are
    // already zero.
    if (!source || length == 0) return;
    switch (kind) {
      case Kind::Bytes:
        std::memcpy(out, source->data() + start, static_cast<size_t>(length));
        return;
      case Kind::Bits:
        // Re-packs so that the first copied bit lands at bit 0 of out, as a slice at a bit offset
        // that is not a multiple of 8 needs; out holds length = bytes_for_bits(bits) bytes.
        bitmap::copy_bits(source->data(), start, bits, out, 0);
        return;
      case Kind::Offsets32:
        return rebase<int32_t>(out);
      case Kind::Offsets64:
        return rebase<int64_t>(out);
    }
  }

 private:
  template <class O>
  void rebase(uint8_t* out) const {
    const O* in = source->data_as<O>() + start;
    // length counts bytes, so a slice of 2 rows with int32 offsets has length 12 and count 3.
    const int64_t count = length / int64_t{sizeof(O)};
    // Offsets that already start at 0 are copied verbatim; otherwise every offset is lowered by
    // base, the slice's first offset, so the written offsets start at 0.
    if (base == 0) {
      std::memcpy(out, in, static_cast<size_t>(length));
      return;
    }
    O* rebased = reinterpret_cast<O*>(out);
    for (int64_t i = 0; i < count; ++i) rebased[i] = static_cast<O>(in[i] - base);
  }
};

// The flattened form of a record batch: field nodes and buffers in depth-first
// order, each buffer at an 8-byte-aligned offset of the body.
class BodyBuilder {
 public:
  // Appends one field node, then this array's buffers in the order the IPC layout lists them, then
  // recurses into children, giving the depth-first order of nodes and buffers. A dictionary array
  // is laid out as its index type; its values go in a separate dictionary message. The
  // NotImplemented check runs before this array's node is added.
  Status add(const ArrayData& array) {
    const DataType& type = *array.type;
    const DataType& layout = type.id() == TypeId::Dictionary ? *type.index_type() : type;
    if (!has_ipc_layout(layout)) {
      return fail(Error::Code::NotImplemented,
                  "writing IPC arrays of type " + type.to_string() + " is not supported");
    }
    const int64_t null_count = array.null_count();
    nodes_.emplace_back(array.length, null_count);
    // Null arrays get a field node but no buffers at all, not even a validity entry.
    if (layout.id() == TypeId::Null) return {};
    if (has_validity_buffer(layout.id())) {
      // With no nulls, or no bitmap, an absent entry of length 0 is recorded instead of copying a
      // bitmap.
      if (null_count == 0 || array.buffers.empty() || !array.buffers[0]) {
        add_part({});
      } else {
        add_bits(array.buffers[0], array.offset, array.length);
      }
    }
    switch (layout.id()) {
      case TypeId::Bool:
        // Booleans are bit-packed like the validity bitmap, so their values are re-packed to bit 0
        // the same way.
        add_bits(array.buffers[1], array.offset, array.length);
        return {};
      case TypeId::Binary:
      case TypeId::Utf8:
        return add_binary<int32_t>(array);
      case TypeId::LargeBinary:
      case TypeId::LargeUtf8:
        return add_binary<int64_t>(array);
      case TypeId::List:
      case TypeId::Map:
        return add_list<int32_t>(array);
      case TypeId::LargeList:
        return add_list<int64_t>(array);
      case TypeId::FixedSizeList: {
        // Each slot owns n consecutive child values, so rows [offset, offset + length) map to
        // child rows [offset * n, (offset + length) * n): list_size 3, offset 2 and length 4 give
        // child rows 6 to 18.
        const int64_t n = layout.list_size();
        return add(*array.children[0]->slice(array.offset * n, array.length * n));
      }
      case TypeId::Struct:
        // Struct children are addressed through the parent's offset and length, so each child is
        // cut to the same row range.
        for (const ArrayDataPtr& child : array.children) {
          UTIL_TRY(add(*child->slice(array.offset, array.length)));
        }
        return {};
      case TypeId::SparseUnion:
        // The sparse union's type ids (one byte each, buffer 0) come first; its children hold one
        // slot per union row and are cut like struct children.
        add_fixed(array, 1, /*index=*/0);
        for (const ArrayDataPtr& child : array.children) {
          UTIL_TRY(add(*child->slice(array.offset, array.length)));
        }
        return {};
      case TypeId::DenseUnion:
        return add_dense_union(array);
      default:
        break;
    }
    // Every other type with a layout holds one fixed-size value per slot.
    const int64_t width = layout.id() == TypeId::FixedSizeBinary ? layout.byte_width()
                                                                 : layout.bit_width() / 8;
    add_fixed(array, width);
    return {};
  }

  // Appends the RecordBatch table describing the body.
  flatbuffers::Offset<fb::RecordBatch> finish_metadata(
      flatbuffers::FlatBufferBuilder& fbb, int64_t length) {
    // Serialises the nodes and buffers recorded so far; length is the row count the caller passes,
    // not one taken from the nodes.
    auto nodes = fbb.CreateVectorOfStructs(nodes_);
    auto buffers = fbb.CreateVectorOfStructs(buffers_);
    return fb::CreateRecordBatch(fbb, length, nodes, buffers);
  }

  int64_t body_size() const { return body_size_; }

  // Copies the buffers into `out` at their offsets; `out` has room for the body.
  void write_body(uint8_t* out) const {
    // parts_ and buffers_ are filled in lockstep by add_part, so part i lands at the body offset
    // recorded for buffer i.
    for (size_t i = 0; i < parts_.size(); ++i)
      parts_[i].write(out + buffers_[i].offset());
  }

 private:
  void add_part(BodyPart part) {
    // Each entry records where the part starts in the body and its unpadded length; the next part
    // starts at the padded end, which keeps every buffer 8-byte aligned.
    buffers_.emplace_back(body_size_, part.length);
    body_size_ += pad_to(part.length, kBufferPadding);
    parts_.push_back(std::move(part));
  }

  void add_buffer(BufferPtr bytes) {
    const int64_t length = bytes ? bytes->size() : 0;
    // Takes a whole buffer from its first byte; a null buffer becomes an absent entry of length 0.
    add_part({BodyPart::Kind::Bytes, std::move(bytes), 0, length});
  }

  // Bits [offset, offset + length) of `bits`, re-packed to start at bit 0.
  void add_bits(const BufferPtr& bits, int64_t offset, int64_t length) {
    add_part(
        {BodyPart::Kind::Bits, bits, offset, bitmap::bytes_for_bits(length), 0, length});
  }

  // Values of `width` bytes each in buffer `index`, cut to the array's rows.
  void add_fixed(const ArrayData& array, int64_t width, int index = 1) {
    // The byte range is the slice's rows times the value width. The buffer index defaults to 1
    // because buffer 0 is validity, while unions pass 0 for their type-id buffer.
    add_part({BodyPart::Kind::Bytes, array.buffers[index], array.offset * width,
              array.length * width});
  }

  // Offsets [offset, offset + length] shifted to start at 0; returns the range
  // of the child or data they covered.
  template <class O>
  std::pair<int64_t, int64_t> add_offsets(const ArrayData& array) {
    // An empty list or binary array still needs one offset. A static zero is wrapped rather than
    // allocated, and the returned range (0, 0) leaves the child or data empty.
    if (array.length == 0) {
      static const O kZero = 0;
      add_buffer(Buffer::wrap(&kZero, sizeof(O), nullptr));
      return std::pair<int64_t, int64_t>(0, 0);
    }
    const O* offsets = array.values<O>();
    const int64_t start = offsets[0];
    const int64_t end = offsets[array.length];
    constexpr auto kind =
        sizeof(O) == 4 ? BodyPart::Kind::Offsets32 : BodyPart::Kind::Offsets64;
    // For example, slice offsets [10, 13, 20] for 2 rows are written as [0, 3, 10] with base 10,
    // and (10, 20) is returned, so the data or child is cut to those 10 values.
    add_part({kind, array.buffers[1], array.offset,
              (array.length + 1) * int64_t{sizeof(O)}, start});
    return std::pair<int64_t, int64_t>(start, end);
  }

  template <class O>
  Status add_binary(const ArrayData& array) {
    const auto [start, end] = add_offsets<O>(array);
    // Only the bytes that the slice's strings reference are written, starting at byte start of the
    // data buffer; the rebased offsets index into exactly this range.
    add_part({BodyPart::Kind::Bytes, array.buffers[2], start, end - start});
    return {};
  }

  template <class O>
  Status add_list(const ArrayData& array) {
    const auto [start, end] = add_offsets<O>(array);
    // The child is cut to the values the slice's lists cover, matching the offsets rebased to 0.
    return add(*array.children[0]->slice(start, end - start));
  }

  // Each child is cut to the rows the slice refers to, and the offsets are
  // rebased onto the cut child.
  Status add_dense_union(const ArrayData& array) {
    add_fixed(array, 1, /*index=*/0);
    const DataType& type = *array.type;
    const int8_t* ids = array.values<int8_t>(0);
    const int32_t* offsets = array.values<int32_t>(1);
    // low and high track, per child, the smallest offset used and one past the largest. Children
    // that no row uses keep low above high and are reset to an empty range below.
    std::vector<int64_t> low(array.children.size(), std::numeric_limits<int64_t>::max());
    std::vector<int64_t> high(array.children.size(), 0);
    // Type codes are int8, so 128 entries cover every non-negative code; -1 marks codes the type
    // does not declare.
    std::vector<int> child_of_code(128, -1);
    for (size_t c = 0; c < type.type_codes().size(); ++c)
      child_of_code[type.type_codes()[c]] = int(c);
    for (int64_t i = 0; i < array.length; ++i) {
      // Negative ids would index the table out of range, so they are rejected along with
      // undeclared codes.
      const int c = ids[i] >= 0 ? child_of_code[ids[i]] : -1;
      if (c < 0)
        return invalid("dense union has an unknown type id " + std::to_string(ids[i]));
      low[c] = std::min<int64_t>(low[c], offsets[i]);
      high[c] = std::max<int64_t>(high[c], int64_t{offsets[i]} + 1);
    }
    for (size_t c = 0; c < low.size(); ++c) {
      if (low[c] > high[c]) low[c] = high[c] = 0;
    }
    if (array.length == 0) {
      // With no rows, the offsets buffer is written as an absent entry.
      add_buffer(nullptr);
    } else {
      // The rebased offsets need new memory, 4 bytes per row. For example, a child used by rows
      // with offsets 5, 7 and 6 gets low 5 and high 8, is cut to rows 5 to 8, and those offsets
      // become 0, 2 and 1.
      UTIL_ASSIGN_OR_RETURN(MutableBufferPtr out, Buffer::allocate(array.length * 4));
      int32_t* rebased = reinterpret_cast<int32_t*>(out->mutable_data());
      for (int64_t i = 0; i < array.length; ++i) {
        rebased[i] = static_cast<int32_t>(offsets[i] - low[child_of_code[ids[i]]]);
      }
      add_buffer(std::move(out));
    }
    for (size_t c = 0; c < array.children.size(); ++c) {
      UTIL_TRY(add(*array.children[c]->slice(low[c], high[c] - low[c])));
    }
    return {};
  }

  std::vector<fb::FieldNode> nodes_;
  std::vector<fb::Buffer> buffers_;
  std::vector<BodyPart> parts_;
  int64_t body_size_ = 0;
};

// Frames a finished flatbuffer Message and its body onto `out`:
// marker, metadata size, metadata padded to the alignment, body.
void append_message(std::vector<uint8_t>& out, const flatbuffers::FlatBufferBuilder& fbb,
                    const BodyBuilder* body, int64_t body_length,
                    const WriteOptions& options) {
  const int64_t flatbuffer_size = fbb.GetSize();
  // The 8-byte prefix and the metadata are padded together to the alignment: a 100-byte flatbuffer
  // with alignment 64 gives pad_to(108, 64) - 8 = 120. Since the body is also a multiple of the
  // alignment, the whole message stays aligned.
  const int64_t metadata_size = pad_to(8 + flatbuffer_size, options.alignment) - 8;
  const size_t start = out.size();
  // Sizing once with zero fill leaves the metadata padding and the gaps between body buffers
  // zeroed.
  out.resize(start + 8 + static_cast<size_t>(metadata_size + body_length), 0);
  uint8_t* p = out.data() + start;
  const uint32_t marker = kContinuationMarker;
  const int32_t size32 = static_cast<int32_t>(metadata_size);
  std::memcpy(p, &marker, 4);
  std::memcpy(p + 4, &size32, 4);
  std::memcpy(p + 8, fbb.GetBufferPointer(), static_cast<size_t>(flatbuffer_size));
  // Schema messages pass no body and a length of 0.
  if (body) body->write_body(p + 8 + metadata_size);
}

Status check_message_size(int64_t body_length) {
  // Bodies beyond half the int64 range are refused before the output is resized.
  if (body_length > std::numeric_limits<int64_t>::max() / 2) {
    return fail(Error::Code::OutOfMemory, "IPC message body too large");
  }
  return {};
}

// Writes a RecordBatch or DictionaryBatch message of `columns`.
template <class MakeHeader>
Status append_batch(std::vector<uint8_t>& out, const std::vector<ArrayDataPtr>& columns,
                    int64_t length, const WriteOptions& options,
                    fb::MessageHeader header_type, MakeHeader make_header) {
  // Everything that can fail (options, unsupported types, unknown union ids, allocation, the size
  // check) runs before append_message, so a failed call leaves out unchanged.
  UTIL_TRY(check_options(options));
  BodyBuilder body;
  for (const ArrayDataPtr& column : columns) UTIL_TRY(body.add(*column));
  // The body is padded to the alignment, not only to 8, so the message ends on an aligned
  // boundary; this padded size is what the Message header declares.
  const int64_t body_length = pad_to(body.body_size(), options.alignment);
  UTIL_TRY(check_message_size(body_length));
  flatbuffers::FlatBufferBuilder fbb;
  auto batch = body.finish_metadata(fbb, length);
  // make_header wraps the RecordBatch table: as it is for a record-batch message, or inside a
  // DictionaryBatch with its id and delta flag.
  auto header = make_header(fbb, batch);
  fbb.Finish(
      fb::CreateMessage(fbb, fb::MetadataVersion::V5, header_type, header, body_length));
  append_message(out, fbb, &body, body_length, options);
  return {};
}

// Dictionaries used by `array` of `field`, by id; nested ones included.
void collect_dictionaries(const Field& field, const ArrayData& array,
                          const DictionaryIds& ids,
                          std::map<int64_t, ArrayDataPtr>& found) {
  // Walks the field's type and the array together. For a dictionary field, the dictionary is
  // recorded under the field's id and the walk continues into the value type with the dictionary
  // array, so dictionaries nested in dictionary values are found too.
  const DataType* type = field.type().get();
  const ArrayData* data = &array;
  if (type->id() == TypeId::Dictionary) {
    found[ids.find(field)] = array.dictionary;
    type = type->value_type().get();
    data = array.dictionary.get();
    // A missing dictionary is still recorded, as null, so that StreamWriter::write can report it;
    // there is nothing to descend into.
    if (!data) return;
  }
  // Stops at the shorter of the type's and the array's child counts.
  for (size_t i = 0; i < type->children().size() && i < data->children.size(); ++i) {
    collect_dictionaries(*type->child(int(i)), *data->children[i], ids, found);
  }
}

}  // namespace

const DataType* find_unwritable_type(const DataType& type) {
  // The type itself is checked before its dictionary value type or its children, so the outermost
  // unwritable type is returned, searching children in field order.
  if (!has_ipc_layout(type)) return &type;
  if (type.id() == TypeId::Dictionary) return find_unwritable_type(*type.value_type());
  for (const FieldPtr& child : type.children()) {
    if (const DataType* found = find_unwritable_type(*child->type())) return found;
  }
  return nullptr;
}

Result<int64_t> body_size(const RecordBatch& batch) {
  // Uses the same id assignment as StreamWriter, so the dictionaries counted are those write would
  // need.
  const DictionaryIds ids = assign_dictionary_ids(*batch.schema());
  std::map<int64_t, ArrayDataPtr> dictionaries;
  BodyBuilder body;
  for (int i = 0; i < batch.num_columns(); ++i) {
    UTIL_TRY(body.add(*batch.column(i)));
    collect_dictionaries(*batch.schema()->field(i), *batch.column(i), ids, dictionaries);
  }
  // Bodies are counted without padding to the alignment; metadata and framing are left out.
  int64_t total = body.body_size();
  for (const auto& [id, values] : dictionaries) {
    // Each id counts once, since the map keeps one dictionary per id, and a missing dictionary
    // adds nothing.
    if (!values) continue;
    BodyBuilder dictionary;
    UTIL_TRY(dictionary.add(*values));
    total += dictionary.body_size();
  }
  return total;
}

void append_end_of_stream(std::vector<uint8_t>& out) {
  const uint8_t marker[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
  out.insert(out.end(), marker, marker + 8);
}

Result<std::vector<uint8_t>> write_schema_message(const Schema& schema,
                                                  WriteOptions options) {
  UTIL_TRY(check_options(options));
  flatbuffers::FlatBufferBuilder fbb;
  UTIL_ASSIGN_OR_RETURN(auto schema_fb,
                        schema_to_flatbuffer(fbb, schema, assign_dictionary_ids(schema)));
  fbb.Finish(fb::CreateMessage(fbb, fb::MetadataVersion::V5, fb::MessageHeader::Schema,
                               schema_fb.Union(), 0));
  std::vector<uint8_t> out;
  append_message(out, fbb, nullptr, 0, options);
  return out;
}

Status append_record_batch_message(const RecordBatch& batch, std::vector<uint8_t>& out,
                                   WriteOptions options) {
  return append_batch(out, batch.columns(), batch.num_rows(), options,
                      fb::MessageHeader::RecordBatch,
                      [](auto&, auto record_batch) { return record_batch.Union(); });
}

Status append_dictionary_message(int64_t id, const ArrayData& values, bool is_delta,
                                 std::vector<uint8_t>& out, WriteOptions options) {
  // The values become the single column of the message's RecordBatch, whose row count is the
  // dictionary's length.
  auto column = std::make_shared<ArrayData>(values);
  return append_batch(
      out, {column}, values.length, options, fb::MessageHeader::DictionaryBatch,
      [&](flatbuffers::FlatBufferBuilder& fbb, auto record_batch) {
        return fb::CreateDictionaryBatch(fbb, id, record_batch, is_delta).Union();
      });
}

Result<StreamWriter> StreamWriter::open(SchemaPtr schema, WriteOptions options) {
  UTIL_ASSIGN_OR_RETURN(std::vector<uint8_t> bytes,
                        write_schema_message(*schema, options));
  DictionaryIds ids = assign_dictionary_ids(*schema);
  // The schema message becomes the first bytes of the stream; batches are appended after it.
  StreamWriter writer(std::move(schema), std::move(ids), options);
  writer.out_ = std::move(bytes);
  return writer;
}

Status StreamWriter::write(const RecordBatch& batch) {
  if (finished_) return invalid("IPC stream writer already finished");
  if (!batch.schema() || !batch.schema()->equals(*schema_, /*check_metadata=*/false)) {
    return invalid("record batch schema does not match the IPC stream's schema");
  }
  std::map<int64_t, ArrayDataPtr> needed;
  for (int i = 0; i < batch.num_columns(); ++i) {
    collect_dictionaries(*schema_->field(i), *batch.column(i), ids_, needed);
  }
  // Nested dictionaries get larger ids than the dictionary holding them and must
  // be known before it is decoded: write the largest ids first.
  for (auto it = needed.rbegin(); it != needed.rend(); ++it) {
    const auto& [id, values] = *it;
    if (!values) return invalid("dictionary-encoded column without a dictionary");
    auto& written = written_dictionaries_[id];
    // Dictionaries are compared by pointer: one already sent under this id is skipped, while a
    // different array with equal contents is sent again, replacing it.
    if (written == values) continue;
    // If this fails, dictionaries appended earlier in the loop stay in out_ and stay recorded as
    // written.
    UTIL_TRY(append_dictionary_message(id, *values, /*is_delta=*/false, out_, options_));
    written = values;
  }
  return append_record_batch_message(batch, out_, options_);
}

Status StreamWriter::finish() {
  if (finished_) return invalid("IPC stream writer already finished");
  // Set before the marker is appended, so later write or finish calls are rejected and the marker
  // is written only once.
  finished_ = true;
  append_end_of_stream(out_);
  return {};
}

Result<std::vector<uint8_t>> write_stream(SchemaPtr schema,
                                          std::span<const RecordBatch> batches,
                                          WriteOptions options) {
  UTIL_ASSIGN_OR_RETURN(StreamWriter writer,
                        StreamWriter::open(std::move(schema), options));
  for (const RecordBatch& batch : batches) UTIL_TRY(writer.write(batch));
  UTIL_TRY(writer.finish());
  // Moves the bytes out of the writer, which goes out of scope here.
  return writer.take_bytes();
}

}  // namespace columnar::ipc
