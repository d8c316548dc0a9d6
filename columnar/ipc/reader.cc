/*
 * Reads a stream of IPC messages in which a schema message comes first and dictionary batches and
 * record batches follow in any order. StreamReader pulls each message from a MessageSource,
 * decodes the schema into `schema_` and `dictionary_ids_`, keeps the latest dictionary for each id
 * in `dictionaries_`, and hands each record batch to `decode_record_batch`. BatchDecoder walks the
 * flat lists of field nodes and buffers in the schema's depth-first order, slicing each buffer out
 * of the message body. Dictionary batches reuse BatchDecoder with a one-column schema. Once any
 * error occurs the stream is finished, and later calls to `next` return an empty optional.
 */
#include "columnar/ipc/reader.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "columnar/ipc/concatenate.h"

namespace columnar::ipc {
namespace fb = format;
namespace {

// Buffers of a body handed to arrays without copying where their start is aligned.
constexpr uintptr_t kInPlaceAlignment = 8;

// Walks the field nodes and buffers of one RecordBatch message in the depth-first
// order in which the writer laid out the arrays.
class BatchDecoder {
 public:
  // Holds references to the batch table, the ids and the dictionary map, so all three must outlive
  // the decoder; the body is shared.
  BatchDecoder(const fb::RecordBatch& batch, BufferPtr body, fb::MetadataVersion version,
               const DictionaryIds& ids,
               const std::map<int64_t, ArrayDataPtr>& dictionaries)
      : batch_(batch),
        body_(std::move(body)),
        version_(version),
        ids_(ids),
        dictionaries_(dictionaries) {}

  // Plain fields are decoded with the same physical and logical type. A dictionary field decodes
  // its index layout, labels it with the dictionary type, and then attaches a dictionary that must
  // already have been read.
  Result<ArrayDataPtr> decode(const Field& field) {
    const DataType& type = *field.type();
    if (type.id() != TypeId::Dictionary) return decode_layout(field.type(), field.type());
    const int64_t id = ids_.find(field);
    auto it = dictionaries_.find(id);
    // `find` returns -1 for a field it does not know, which is reported in the same way as an id
    // that has no dictionary yet.
    if (id < 0 || it == dictionaries_.end()) {
      return invalid("IPC record batch refers to dictionary id " + std::to_string(id) +
                     " before any dictionary batch defined it");
    }
    UTIL_ASSIGN_OR_RETURN(ArrayDataPtr indices,
                          decode_layout(type.index_type(), field.type()));
    // The decoded indices are copied into a new ArrayData so that the dictionary can be attached
    // to it.
    auto out = std::make_shared<ArrayData>(*indices);
    out->dictionary = it->second;
    return ArrayDataPtr(std::move(out));
  }

  // Every node and buffer of the message must belong to a field of the schema.
  Status check_all_used() const {
    // Runs after all columns are decoded. Leftover nodes or buffers mean that the schema and the
    // message disagree even though every column decoded.
    if (nodes_used_ != size(batch_.nodes()) || buffers_used_ != size(batch_.buffers())) {
      return invalid("IPC record batch has " + std::to_string(size(batch_.nodes())) +
                     " field nodes and " + std::to_string(size(batch_.buffers())) +
                     " buffers, but the schema uses " + std::to_string(nodes_used_) +
                     " and " + std::to_string(buffers_used_));
    }
    return {};
  }

 private:
  template <class V>
  static int64_t size(const V* v) {
    // A vector that is absent from the message counts as empty.
    return v ? static_cast<int64_t>(v->size()) : 0;
  }

  // Decodes the array of `physical` layout, described as `logical` (they differ
  // only for dictionary indices).
  Result<ArrayDataPtr> decode_layout(const TypePtr& physical, const TypePtr& logical) {
    const DataType& type = *physical;
    // The node is consumed before its buffers, and the children follow the buffers, which mirrors
    // the writer's depth-first layout.
    UTIL_ASSIGN_OR_RETURN(const fb::FieldNode node, next_node());
    const int64_t length = node.length();
    const int64_t null_count = node.null_count();
    // Checking here keeps the later null count within 0..length; for example, length 3 with null
    // count 4 is rejected.
    if (length < 0 || null_count < 0 || null_count > length) {
      return invalid("IPC record batch has a field node with length " +
                     std::to_string(length) + " and null count " +
                     std::to_string(null_count));
    }
    std::vector<BufferPtr> buffers;
    std::vector<ArrayDataPtr> children;
    auto take = [&](int n) -> Status {
      for (int i = 0; i < n; ++i) {
        UTIL_ASSIGN_OR_RETURN(BufferPtr b, next_buffer());
        buffers.push_back(std::move(b));
      }
      return {};
    };
    auto take_children = [&]() -> Status {
      for (const FieldPtr& child : type.children()) {
        // The recursion goes through `decode`, so a child that is dictionary-encoded resolves its
        // own id.
        UTIL_ASSIGN_OR_RETURN(ArrayDataPtr c, decode(*child));
        children.push_back(std::move(c));
      }
      return {};
    };

    switch (type.id()) {
      case TypeId::Null:
        break;
      case TypeId::SparseUnion:
      case TypeId::DenseUnion:
        // Before V5, unions started with a validity buffer that is always empty.
        if (version_ < fb::MetadataVersion::V5) UTIL_TRY(next_buffer());
        // A dense union takes two buffers and a sparse union takes one, after any legacy validity
        // buffer.
        UTIL_TRY(take(type.id() == TypeId::DenseUnion ? 2 : 1));
        UTIL_TRY(take_children());
        break;
      case TypeId::BinaryView:
      case TypeId::Utf8View:
      case TypeId::ListView:
      case TypeId::LargeListView:
      case TypeId::RunEndEncoded:
        // These layouts fail before any of their buffers are consumed.
        return fail(
            Error::Code::NotImplemented,
            "reading IPC arrays of type " + type.to_string() + " is not supported");
      default:
        // For all other types the number of buffers depends only on the type, and the children
        // follow them.
        UTIL_TRY(take(fixed_buffer_count(type)));
        UTIL_TRY(take_children());
        break;
    }
    // With no nulls the validity bitmap is never consulted, so whatever the writer sent, even a
    // zero-length buffer, is replaced with null.
    if (has_validity_buffer(type.id()) && null_count == 0) buffers[0] = nullptr;
    fill_empty_offsets(type, length, buffers);
    // Every slot of a null array is null, whatever the writer counted.
    const int64_t nulls = type.id() == TypeId::Null ? length : null_count;
    return ArrayData::make(logical, length, std::move(buffers), nulls, 0,
                           std::move(children));
  }

  // An empty array may come without its single zero offset.
  static void fill_empty_offsets(const DataType& type, int64_t length,
                                 std::vector<BufferPtr>& buffers) {
    // The zero is static, so the wrapped buffer, which has no owner, stays valid for the life of
    // the program.
    static const int64_t kZero = 0;
    const bool has_offsets = type.is_binary_like() || type.id() == TypeId::List ||
                             type.id() == TypeId::LargeList || type.id() == TypeId::Map;
    // Buffer 1 holds the offsets. Eight zero bytes serve as the single zero offset for both 32-bit
    // and 64-bit offsets: an empty string array with an empty offsets buffer gets one offset of
    // value 0.
    if (has_offsets && length == 0 && buffers[1]->size() == 0) {
      buffers[1] = Buffer::wrap(&kZero, sizeof(kZero), nullptr);
    }
  }

  // Element `i` of a vector of structs, copied out: the verifier does not check
  // that the elements of corrupt input are aligned.
  template <class T>
  static T element(const flatbuffers::Vector<const T*>& vector, int64_t i) {
    T out;
    // The byte position is computed in 64 bits, and memcpy reads it without needing alignment.
    std::memcpy(&out, vector.Data() + i * int64_t{sizeof(T)}, sizeof(T));
    return out;
  }

  Result<fb::FieldNode> next_node() {
    // The cursor advances only after the bounds check, so the counts that `check_all_used`
    // compares stay accurate.
    if (nodes_used_ >= size(batch_.nodes())) {
      return invalid("IPC record batch has fewer field nodes than the schema has fields");
    }
    return element(*batch_.nodes(), nodes_used_++);
  }

  Result<BufferPtr> next_buffer() {
    if (buffers_used_ >= size(batch_.buffers())) {
      return invalid("IPC record batch has fewer buffers than its fields need");
    }
    const fb::Buffer b = element(*batch_.buffers(), buffers_used_++);
    const int64_t offset = b.offset();
    const int64_t length = b.length();
    const int64_t body_size = body_->size();
    // Comparing `length` with `body_size - offset` avoids overflowing `offset + length`. Example:
    // offset 8, length 16 and a body of 20 bytes gives 16 > 12, so the buffer is rejected.
    if (offset < 0 || length < 0 || offset > body_size || length > body_size - offset) {
      return invalid("IPC record batch buffer at offset " + std::to_string(offset) +
                     " with length " + std::to_string(length) +
                     " lies outside the message body of " + std::to_string(body_size) +
                     " bytes");
    }
    BufferPtr slice = Buffer::slice(body_, offset, length);
    // An aligned slice shares the body's memory, and an unaligned one is copied into a fresh
    // buffer.
    if (reinterpret_cast<uintptr_t>(slice->data()) % kInPlaceAlignment != 0) {
      return Buffer::copy_of(slice->span());
    }
    return slice;
  }

  const fb::RecordBatch& batch_;
  BufferPtr body_;
  fb::MetadataVersion version_;
  const DictionaryIds& ids_;
  const std::map<int64_t, ArrayDataPtr>& dictionaries_;
  // These cursors run across every column of one message and are never reset.
  int64_t nodes_used_ = 0;
  int64_t buffers_used_ = 0;
};

// Rejects compressed bodies and negative row counts before any buffer is read.
Status check_uncompressed(const fb::RecordBatch& batch) {
  if (batch.compression() != nullptr) {
    return fail(Error::Code::NotImplemented,
                "compressed IPC record batches are not supported");
  }
  if (batch.length() < 0) return invalid("IPC record batch has a negative length");
  return {};
}

Result<SchemaPtr> decode_schema(const Message& message, DictionaryIds& ids) {
  // A null result means the header is of some other message type.
  const fb::Schema* schema = message.header->header_as_Schema();
  if (schema == nullptr) {
    return invalid("IPC stream does not start with a schema message");
  }
  // The metadata length bounds how much work decoding the schema may do.
  return schema_from_flatbuffer(*schema, static_cast<size_t>(message.metadata->size()),
                                ids);
}

}  // namespace

// Decodes the columns in schema order with one decoder, so they consume nodes and buffers
// consecutively.
Result<RecordBatch> decode_record_batch(
    const Message& message, const SchemaPtr& schema, const DictionaryIds& ids,
    const std::map<int64_t, ArrayDataPtr>& dictionaries) {
  const fb::RecordBatch* batch = message.header->header_as_RecordBatch();
  if (batch == nullptr) return invalid("IPC message is not a record batch");
  UTIL_TRY(check_uncompressed(*batch));
  BatchDecoder decoder(*batch, message.body, message.header->version(), ids,
                       dictionaries);
  std::vector<ArrayDataPtr> columns;
  columns.reserve(schema->fields().size());
  for (const FieldPtr& f : schema->fields()) {
    UTIL_ASSIGN_OR_RETURN(ArrayDataPtr column, decoder.decode(*f));
    // Each top-level column must have exactly as many rows as the batch header states.
    if (column->length != batch->length()) {
      return invalid("IPC record batch of " + std::to_string(batch->length()) +
                     " rows has a column '" + f->name() + "' of " +
                     std::to_string(column->length) + " rows");
    }
    // Validation runs per column before the batch is assembled, so a malformed column never
    // reaches RecordBatch::make.
    UTIL_TRY(validate(*column));
    columns.push_back(std::move(column));
  }
  UTIL_TRY(decoder.check_all_used());
  return RecordBatch::make(schema, std::move(columns), batch->length());
}

// Decodes only the first message. Its dictionary ids are collected into a local map and discarded.
Result<SchemaPtr> read_schema_message(std::span<const uint8_t> bytes) {
  // Read in place: a body length in corrupt metadata is checked against the bytes
  // at hand instead of being allocated.
  BufferMessageSource source(
      Buffer::wrap(bytes.data(), static_cast<int64_t>(bytes.size()), nullptr));
  UTIL_ASSIGN_OR_RETURN(std::optional<Message> message, source.next());
  // An empty optional from the source means no bytes held a message.
  if (!message) return invalid("no IPC schema message: the data is empty");
  DictionaryIds ids;
  return decode_schema(*message, ids);
}

// `owned_input` is null when the caller keeps the input alive itself.
StreamReader::StreamReader(std::unique_ptr<MessageSource> source,
                           std::unique_ptr<util::InputStream> owned_input)
    : owned_input_(std::move(owned_input)), source_(std::move(source)) {}

Result<std::unique_ptr<StreamReader>> StreamReader::open(
    std::unique_ptr<util::InputStream> input, ReadLimits limits) {
  // The source keeps a reference to `*input`. Moving the unique_ptr into the reader afterwards
  // keeps that object alive as long as the reader.
  auto source = std::make_unique<StreamMessageSource>(*input, limits);
  auto reader = std::make_unique<StreamReader>(std::move(source), std::move(input));
  UTIL_TRY(reader->read_schema());
  return reader;
}

// The caller must keep `input` alive while the reader is used; `bodies` is passed on to the
// message source.
Result<std::unique_ptr<StreamReader>> StreamReader::open(util::InputStream& input,
                                                         ReadLimits limits,
                                                         BufferPool bodies) {
  auto reader = std::make_unique<StreamReader>(
      std::make_unique<StreamMessageSource>(input, limits, std::move(bodies)), nullptr);
  UTIL_TRY(reader->read_schema());
  return reader;
}

Result<std::unique_ptr<StreamReader>> StreamReader::open(BufferPtr data,
                                                         ReadLimits limits) {
  auto reader = std::make_unique<StreamReader>(
      std::make_unique<BufferMessageSource>(std::move(data), limits), nullptr);
  UTIL_TRY(reader->read_schema());
  return reader;
}

// No schema message is read. Ids come from `assign_dictionary_ids`, so the stream must number its
// dictionaries in the same depth-first order, and a schema message in it is rejected by `next`.
std::unique_ptr<StreamReader> StreamReader::open_with_schema(SchemaPtr schema,
                                                             util::InputStream& input,
                                                             ReadLimits limits) {
  auto reader = std::make_unique<StreamReader>(
      std::make_unique<StreamMessageSource>(input, limits), nullptr);
  reader->dictionary_ids_ = assign_dictionary_ids(*schema);
  reader->schema_ = std::move(schema);
  return reader;
}

std::unique_ptr<StreamReader> StreamReader::open_with_schema(
    SchemaPtr schema, std::unique_ptr<util::InputStream> input, ReadLimits limits) {
  // The reference to `*input` is taken before ownership moves into the reader, so it stays valid.
  auto reader = open_with_schema(std::move(schema), *input, limits);
  reader->owned_input_ = std::move(input);
  return reader;
}

Status StreamReader::read_schema() {
  UTIL_ASSIGN_OR_RETURN(std::optional<Message> message, source_->next());
  if (!message) return invalid("IPC stream ended before its schema message");
  // This fills both `schema_` and `dictionary_ids_`, which every later message relies on.
  UTIL_ASSIGN_OR_RETURN(schema_, decode_schema(*message, dictionary_ids_));
  return {};
}

Status StreamReader::apply_dictionary(const Message& message) {
  // This is called only from `next` for dictionary-batch messages, so the header is assumed to be
  // a dictionary batch.
  const fb::DictionaryBatch* batch = message.header->header_as_DictionaryBatch();
  if (batch->data() == nullptr) return invalid("IPC dictionary batch without data");
  auto field = dictionary_ids_.field_of_id.find(batch->id());
  if (field == dictionary_ids_.field_of_id.end()) {
    return invalid("IPC dictionary batch has id " + std::to_string(batch->id()) +
                   ", which no field of the schema uses");
  }
  // The dictionary travels as a one-column batch of the value type.
  const FieldPtr& encoded = field->second;
  // The value field keeps the encoded field's name but takes the dictionary's value type.
  auto values_schema =
      columnar::schema({encoded->with_type(encoded->type()->value_type())});
  UTIL_TRY(check_uncompressed(*batch->data()));
  // Reuse the record-batch decoder on the dictionary's inner RecordBatch table.
  BatchDecoder decoder(*batch->data(), message.body, message.header->version(),
                       dictionary_ids_, dictionaries_);
  UTIL_ASSIGN_OR_RETURN(ArrayDataPtr values, decoder.decode(*values_schema->field(0)));
  UTIL_TRY(decoder.check_all_used());
  UTIL_TRY(validate(*values));

  // The map entry is created only after the values have decoded and validated.
  ArrayDataPtr& slot = dictionaries_[batch->id()];
  // A delta batch appends to an existing dictionary. A delta with no earlier dictionary, or any
  // non-delta batch, replaces the entry.
  if (batch->is_delta() && slot) {
    UTIL_ASSIGN_OR_RETURN(slot, concatenate(*slot, *values));
  } else {
    slot = std::move(values);
  }
  return {};
}

Result<std::optional<RecordBatch>> StreamReader::next() {
  // Dictionary batches are applied without being returned, and the loop continues until a record
  // batch arrives or the input ends.
  while (!finished_) {
    auto message = source_->next();
    if (!message.ok()) {
      finished_ = true;
      return util::Err{std::move(message).error()};
    }
    // A clean end of input leaves the loop and finishes the stream.
    if (!message->has_value()) break;
    const Message& m = **message;
    switch (m.type()) {
      case fb::MessageHeader::RecordBatch: {
        auto batch = decode_record_batch(m, schema_, dictionary_ids_, dictionaries_);
        if (!batch.ok()) {
          finished_ = true;
          return util::Err{std::move(batch).error()};
        }
        return std::optional<RecordBatch>(std::move(batch).value());
      }
      case fb::MessageHeader::DictionaryBatch: {
        auto applied = apply_dictionary(m);
        if (!applied.ok()) {
          finished_ = true;
          return util::Err{std::move(applied).error()};
        }
        break;
      }
      default:
        finished_ = true;
        // Only record and dictionary batches may follow the schema.
        return invalid("unexpected schema message inside an IPC stream");
    }
  }
  finished_ = true;
  return std::optional<RecordBatch>();
}

}  // namespace columnar::ipc
