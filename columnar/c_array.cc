// ArrowArray export and import.
#include <cstring>
#include <limits>
#include <vector>

#include "columnar/c_data.h"

namespace columnar {
namespace {

constexpr int kMaxDepth = 64;

// Stands in for buffers that are absent or empty but that the C interface
// expects to point somewhere (offsets of an empty array, values of length 0).
alignas(64) const uint8_t kZeros[64] = {};

// Everything an exported ArrowArray points to. Children live here so that a
// consumer may move a child out and release it on its own.
struct ArrayPrivate {
  ArrayDataPtr data;  // keeps the buffers alive
  std::vector<const void*> buffers;
  BufferPtr variadic_sizes;  // view types: the sizes of the data buffers
  std::vector<ArrowArray> children;
  std::vector<ArrowArray*> child_pointers;
  ArrowArray dictionary;
};

// Releases whatever children and dictionary this export still owns, then frees the private data
// and marks the array released. A consumer that moved a child out has cleared that child's
// release, so it is skipped here. A second call on the same array returns at once.
void release_array(ArrowArray* array) {
  if (array == nullptr || array->release == nullptr) return;
  auto* priv = static_cast<ArrayPrivate*>(array->private_data);
  for (auto& child : priv->children) {
    if (child.release != nullptr) child.release(&child);
  }
  if (priv->dictionary.release != nullptr) priv->dictionary.release(&priv->dictionary);
  delete priv;
  array->release = nullptr;
}

// View types carry a variable number of data buffers, so their buffer count is read from the data
// rather than from the type's fixed layout.
bool is_view(TypeId id) { return id == TypeId::BinaryView || id == TypeId::Utf8View; }

// Builds the C buffer list with one pointer per layout buffer. A missing or empty buffer becomes
// null in the validity slot and kZeros in any other slot. View types then get a trailing buffer of
// sizes. Example: an Int32 array with no validity buffer and three values exports {nullptr,
// values}.
Status fill_buffers(const ArrayData& data, ArrayPrivate& priv) {
  const DataType& type = *data.type;
  const int count = is_view(type.id()) ? static_cast<int>(data.buffers.size())
                                       : fixed_buffer_count(type);
  // Fewer buffers than the layout needs would make the loop below index past data.buffers.
  if (static_cast<int>(data.buffers.size()) < count) {
    return invalid("cannot export " + type.to_string() + " array: it has " +
                   std::to_string(data.buffers.size()) + " buffers, needs " +
                   std::to_string(count));
  }
  // The null shortcut applies only when buffer 0 really is a validity bitmap.
  const bool validity_first = has_validity_buffer(type.id()) && count > 0;
  for (int i = 0; i < count; ++i) {
    const auto& buffer = data.buffers[i];
    const bool present = buffer && buffer->data() != nullptr && buffer->size() > 0;
    if (present) {
      priv.buffers.push_back(buffer->data());
    } else if (i == 0 && validity_first) {
      // A null validity pointer tells the consumer that no value is null.
      priv.buffers.push_back(nullptr);  // no nulls
    } else {
      // Every slot other than validity must point somewhere even when it holds no bytes, so it
      // points at the shared zero block.
      priv.buffers.push_back(kZeros);
    }
  }
  if (is_view(type.id())) {
    // The C interface appends a buffer with the byte size of every data buffer.
    std::vector<int64_t> sizes;
    // Buffers 0 and 1 hold validity and the views; each later buffer is a data buffer and
    // contributes its byte size. Example: four buffers give {size of 2, size of 3}.
    for (size_t i = 2; i < data.buffers.size(); ++i) {
      sizes.push_back(data.buffers[i] ? data.buffers[i]->size() : 0);
    }
    priv.variadic_sizes = Buffer::from_container(std::move(sizes));
    // With no data buffers the sizes buffer is empty, and kZeros stands in for it.
    priv.buffers.push_back(priv.variadic_sizes->size() ? priv.variadic_sizes->data()
                                                       : kZeros);
  }
  return {};
}

Status export_node(const ArrayDataPtr& data, ArrowArray* out);

// Every child's release is cleared first, so a failure part-way leaves release_array releasing
// only the children actually exported. Pointers are taken only after all exports, and
// priv.children is never resized after that.
Status export_children(const ArrayData& data, ArrayPrivate& priv) {
  priv.children.resize(data.children.size());
  for (auto& child : priv.children) child.release = nullptr;
  for (size_t i = 0; i < data.children.size(); ++i) {
    UTIL_TRY(export_node(data.children[i], &priv.children[i]));
  }
  for (auto& child : priv.children) priv.child_pointers.push_back(&child);
  if (data.dictionary) UTIL_TRY(export_node(data.dictionary, &priv.dictionary));
  return {};
}

// Writes nothing to `out` on failure. On success `out` takes over the private data.
Status export_node(const ArrayDataPtr& data, ArrowArray* out) {
  auto priv = std::make_unique<ArrayPrivate>();
  // This is cleared before any failure path so that release_array never calls an uninitialised
  // dictionary callback.
  priv->dictionary.release = nullptr;
  priv->data = data;
  UTIL_TRY(fill_buffers(*data, *priv));
  // The partly filled private data is wrapped in a temporary ArrowArray so that release_array
  // frees the children already exported along with it.
  if (Status children = export_children(*data, *priv); !children.ok()) {
    ArrowArray partial{};
    partial.private_data = priv.release();
    partial.release = release_array;
    partial.release(&partial);
    return children;
  }
  out->length = data->length;
  out->null_count = data->null_count();
  out->offset = data->offset;
  out->n_buffers = static_cast<int64_t>(priv->buffers.size());
  out->n_children = static_cast<int64_t>(priv->children.size());
  // An empty buffer or child list is published as a null pointer.
  out->buffers = priv->buffers.empty() ? nullptr : priv->buffers.data();
  out->children = priv->child_pointers.empty() ? nullptr : priv->child_pointers.data();
  out->dictionary = data->dictionary ? &priv->dictionary : nullptr;
  out->release = release_array;
  // The heap object keeps the vector storage at fixed addresses, so the pointers stored in `out`
  // above stay valid after ownership moves.
  out->private_data = priv.release();
  return {};
}

// --- Import ------------------------------------------------------------------------

util::Err<Error> bad_array(const DataType& type, const std::string& why) {
  return invalid("invalid ArrowArray of type " + type.to_string() + ": " + why);
}

// The size in bytes of `count` elements of `width` bytes, or an error on overflow.
Result<int64_t> bytes_of(const DataType& type, int64_t count, int64_t width) {
  // Computes count × width, refusing negative inputs and int64 overflow. Example: 10 elements of 4
  // bytes give 40.
  int64_t total = 0;
  if (count < 0 || width < 0 || __builtin_mul_overflow(count, width, &total)) {
    return bad_array(type, "too long");
  }
  return total;
}

// Each buffer view it creates shares root_, so the foreign array stays alive until the last
// imported buffer is destroyed.
class Importer {
 public:
  explicit Importer(std::shared_ptr<const ArrowArray> root) : root_(std::move(root)) {}

  // Checks the node, imports its buffers using the layout type, then its children and dictionary,
  // recursing with depth + 1. Buffer contents are checked later by validate in import_array.
  Result<ArrayDataPtr> import(const ArrowArray* array, const TypePtr& type, int depth) {
    if (depth > kMaxDepth) return bad_array(*type, "nested too deeply");
    if (array->release == nullptr) return bad_array(*type, "released");
    if (array->length < 0 || array->offset < 0 ||
        array->length > std::numeric_limits<int64_t>::max() / 2 - array->offset) {
      return bad_array(*type, "bad length or offset");
    }
    const TypePtr& layout_type =
        type->id() == TypeId::Dictionary ? type->index_type() : type;
    UTIL_ASSIGN_OR_RETURN(auto buffers, import_buffers(array, *layout_type));

    std::vector<ArrayDataPtr> children;
    // A dictionary array has no children of its own; its values arrive through the dictionary
    // pointer.
    const int expected_children =
        type->id() == TypeId::Dictionary ? 0 : type->num_children();
    if (array->n_children != expected_children ||
        (expected_children > 0 && array->children == nullptr)) {
      return bad_array(*type, "has " + std::to_string(array->n_children) +
                                  " children, needs " +
                                  std::to_string(expected_children));
    }
    for (int i = 0; i < expected_children; ++i) {
      if (array->children[i] == nullptr) return bad_array(*type, "null child");
      UTIL_ASSIGN_OR_RETURN(
          auto child, import(array->children[i], type->child(i)->type(), depth + 1));
      children.push_back(std::move(child));
    }
    ArrayDataPtr dictionary;
    if (type->id() == TypeId::Dictionary) {
      if (array->dictionary == nullptr) return bad_array(*type, "no dictionary");
      UTIL_ASSIGN_OR_RETURN(dictionary,
                            import(array->dictionary, type->value_type(), depth + 1));
    } else if (array->dictionary != nullptr) {
      return bad_array(*type, "unexpected dictionary");
    }
    return ArrayData::make(type, array->length, std::move(buffers), array->null_count,
                           array->offset, std::move(children), std::move(dictionary));
  }

 private:
  // Wraps foreign memory without copying it. A null pointer stays null, so validate sees the
  // buffer as absent.
  BufferPtr view(const void* data, int64_t size) {
    if (data == nullptr) return nullptr;
    return Buffer::wrap(data, size, root_);
  }

  // Sizes are derived from the type, length and offset (and for variable-size
  // data from the last offset); `validate` then checks their contents.
  Result<std::vector<BufferPtr>> import_buffers(const ArrowArray* array,
                                                const DataType& type) {
    // The offset indexes into the buffers, so their sizes cover offset + length elements.
    const int64_t end = array->offset + array->length;
    const bool views = is_view(type.id());
    const int64_t expected = views ? -1 : fixed_buffer_count(type);
    // View arrays need at least the validity, views and sizes buffers.
    if ((views && array->n_buffers < 3) || (!views && array->n_buffers != expected)) {
      return bad_array(type, "has " + std::to_string(array->n_buffers) + " buffers");
    }
    if (array->n_buffers > 0 && array->buffers == nullptr) {
      return bad_array(type, "buffers missing");
    }
    const void* const* raw = array->buffers;
    std::vector<BufferPtr> buffers;
    if (has_validity_buffer(type.id()) && array->n_buffers > 0) {
      // One bit per element up to end. Example: end 10 gives 2 bytes.
      buffers.push_back(view(raw[0], bitmap::bytes_for_bits(end)));
    }
    if (type.is_fixed_width()) {
      // Bit width × end gives bits, which are rounded up to bytes. Example: Bool with end 10 gives
      // 10 bits, or 2 bytes; Int32 with end 10 gives 320 bits, or 40 bytes.
      const int64_t bits = std::max<int64_t>(type.bit_width(), 0);
      UTIL_ASSIGN_OR_RETURN(int64_t total_bits, bytes_of(type, end, bits));
      buffers.push_back(view(raw[1], bitmap::bytes_for_bits(total_bits)));
      return buffers;
    }
    switch (type.id()) {
      // These layouts have no buffers beyond the optional validity.
      case TypeId::Null:
      case TypeId::Struct:
      case TypeId::FixedSizeList:
      case TypeId::RunEndEncoded:
        return buffers;
      case TypeId::Binary:
      case TypeId::Utf8:
        return with_data<int32_t>(type, raw, end, std::move(buffers));
      case TypeId::LargeBinary:
      case TypeId::LargeUtf8:
        return with_data<int64_t>(type, raw, end, std::move(buffers));
      case TypeId::List:
      case TypeId::Map:
        // List offsets hold end + 1 entries, so the last element's end is known. List views
        // instead have end offsets plus end sizes.
        return with_offsets(type, raw, end + 1, 4, 1, std::move(buffers));
      case TypeId::LargeList:
        return with_offsets(type, raw, end + 1, 8, 1, std::move(buffers));
      case TypeId::ListView:
        return with_offsets(type, raw, end, 4, 2, std::move(buffers));
      case TypeId::LargeListView:
        return with_offsets(type, raw, end, 8, 2, std::move(buffers));
      case TypeId::SparseUnion:
        // The type ids take one byte per element in buffer 0.
        buffers.push_back(view(raw[0], end));
        return buffers;
      case TypeId::DenseUnion: {
        // A dense union also has 4-byte offsets in buffer 1.
        buffers.push_back(view(raw[0], end));
        UTIL_ASSIGN_OR_RETURN(int64_t bytes, bytes_of(type, end, 4));
        buffers.push_back(view(raw[1], bytes));
        return buffers;
      }
      case TypeId::BinaryView:
      case TypeId::Utf8View:
        return with_views(type, array, end, std::move(buffers));
      default:
        return fail(Error::Code::NotImplemented, "cannot import " + type.to_string());
    }
  }

  // `count` offsets (and for list views as many sizes) after the validity.
  Result<std::vector<BufferPtr>> with_offsets(const DataType& type,
                                              const void* const* raw, int64_t count,
                                              int64_t width, int buffers_n,
                                              std::vector<BufferPtr> buffers) {
    // Every one of the `buffers_n` buffers, starting at raw[1], gets the same size: one for plain
    // offsets, two for list-view offsets and sizes.
    UTIL_ASSIGN_OR_RETURN(int64_t bytes, bytes_of(type, count, width));
    for (int i = 1; i <= buffers_n; ++i) buffers.push_back(view(raw[i], bytes));
    return buffers;
  }

  // The data buffer's size is the last offset, raw[1][end]. Example: offsets {0,3,5} with end 2
  // give 5 bytes. Null offsets give 0, and a negative last offset is clamped to 0.
  template <class O>
  Result<std::vector<BufferPtr>> with_data(const DataType& type, const void* const* raw,
                                           int64_t end, std::vector<BufferPtr> buffers) {
    UTIL_ASSIGN_OR_RETURN(
        buffers, with_offsets(type, raw, end + 1, sizeof(O), 1, std::move(buffers)));
    int64_t data_size = 0;
    if (raw[1] != nullptr) {
      data_size = std::max<int64_t>(0, static_cast<const O*>(raw[1])[end]);
    }
    buffers.push_back(view(raw[2], data_size));
    return buffers;
  }

  // Each view takes 16 bytes. The data buffers sit between index 2 and the last buffer, and the
  // last buffer holds their sizes. Example: n_buffers 5 gives data buffers 2 and 3, with sizes in
  // buffer 4.
  Result<std::vector<BufferPtr>> with_views(const DataType& type, const ArrowArray* array,
                                            int64_t end, std::vector<BufferPtr> buffers) {
    UTIL_ASSIGN_OR_RETURN(int64_t bytes, bytes_of(type, end, 16));
    buffers.push_back(view(array->buffers[1], bytes));
    const int64_t data_buffers = array->n_buffers - 3;
    const auto* sizes = static_cast<const int64_t*>(array->buffers[array->n_buffers - 1]);
    if (data_buffers > 0 && sizes == nullptr) return bad_array(type, "no buffer sizes");
    for (int64_t i = 0; i < data_buffers; ++i) {
      if (sizes[i] < 0) return bad_array(type, "negative buffer size");
      buffers.push_back(view(array->buffers[2 + i], sizes[i]));
    }
    return buffers;
  }

  std::shared_ptr<const ArrowArray> root_;
};

}  // namespace

Status export_array(const ArrayDataPtr& array, ArrowArray* out) {
  if (!array) return invalid("cannot export a missing array");
  return export_node(array, out);
}

Status export_record_batch(const RecordBatch& batch, ArrowArray* out) {
  return export_array(batch.to_struct_array(), out);
}

// Copies the structure to the heap and clears the caller's release, so ownership moves here. The
// deleter releases the copy once, when the last buffer view or the root goes away, including on
// the error exits below.
Result<ArrayDataPtr> import_array(ArrowArray* array, const TypePtr& type) {
  // Take the structure over at once so that every exit releases it exactly once:
  // the buffer views share this owner.
  auto* moved = new ArrowArray(*array);
  array->release = nullptr;
  std::shared_ptr<const ArrowArray> root(moved, [](ArrowArray* a) {
    if (a->release != nullptr) a->release(a);
    delete a;
  });
  Importer importer(root);
  UTIL_ASSIGN_OR_RETURN(auto data, importer.import(root.get(), type, 0));
  // Contents such as offsets and view indices are checked only here, after the sizes were derived.
  UTIL_TRY(validate(*data));
  return data;
}

Result<RecordBatch> import_record_batch(ArrowArray* array, const SchemaPtr& schema) {
  UTIL_ASSIGN_OR_RETURN(auto data, import_array(array, struct_(schema->fields())));
  // A record batch is a struct array whose top level must have no nulls.
  if (data->null_count() != 0) return invalid("a record batch array must not hold nulls");
  return RecordBatch::from_struct_array(schema, *data);
}

}  // namespace columnar
