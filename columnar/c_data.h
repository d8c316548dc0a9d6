// Conversions between the columnar layer and the Arrow C data and C stream
// interfaces, plus owning handles for the C structures.
//
// Export is zero-copy: an exported ArrowArray points into the array's buffers
// and keeps them alive through its private data until the consumer releases it,
// even after the producer dropped its own references. Import takes over the C
// structure: the imported array data holds the foreign ArrowArray alive through a
// shared owner and releases it when the last buffer view goes away. Imported
// data is validated, so a malformed foreign array gives an error rather than an
// out-of-bounds read later.
#pragma once

#include <memory>
#include <utility>

#include "columnar/array_data.h"
#include "columnar/c_abi.h"
#include "columnar/reader.h"
#include "columnar/record_batch.h"
#include "columnar/status.h"
#include "columnar/type.h"

namespace columnar {

// Owns one C structure: releases it on destruction unless moved out. A handle
// whose `release` member is null is empty.
template <class T>
class UniqueHandle {
 public:
  UniqueHandle() { value_.release = nullptr; }
  // Takes over `*moved_from` and marks it released.
  explicit UniqueHandle(T* moved_from) : value_(*moved_from) {
    moved_from->release = nullptr;
  }
  UniqueHandle(UniqueHandle&& other) noexcept : value_(other.value_) {
    other.value_.release = nullptr;
  }
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) {
      reset();
      value_ = other.value_;
      other.value_.release = nullptr;
    }
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  T* get() { return &value_; }
  const T* get() const { return &value_; }
  T* operator->() { return &value_; }
  const T* operator->() const { return &value_; }
  bool valid() const { return value_.release != nullptr; }

  // Releases the held structure, if any.
  void reset() {
    if (value_.release != nullptr) value_.release(&value_);
    value_.release = nullptr;
  }
  // Moves the structure into `*out` (which must be released or uninitialised).
  void move_to(T* out) {
    *out = value_;
    value_.release = nullptr;
  }

 private:
  T value_;
};

using UniqueSchema = UniqueHandle<ArrowSchema>;
using UniqueArray = UniqueHandle<ArrowArray>;
using UniqueArrayStream = UniqueHandle<ArrowArrayStream>;

// --- Schemas and types -----------------------------------------------------------

// `out` receives a new structure owned by the caller (released by its callback).
Status export_type(const DataType& type, ArrowSchema* out);
Status export_field(const Field& field, ArrowSchema* out);
// A schema is exported as a struct ("+s") with one child per field.
Status export_schema(const Schema& schema, ArrowSchema* out);

// Imports release `*schema` (on success and on failure alike).
Result<TypePtr> import_type(ArrowSchema* schema);
Result<FieldPtr> import_field(ArrowSchema* schema);
// The schema must be a struct; its children become the fields.
Result<SchemaPtr> import_schema(ArrowSchema* schema);

// The C format string of a type ("i", "+l", "d:38,10", "+ud:0,1", ...); for a
// dictionary, that of its index type.
Result<std::string> format_of(const DataType& type);
// The C encoding of metadata (int32 count, then int32-length-prefixed keys and
// values, in native byte order); empty for no metadata.
std::string encode_metadata(const KeyValueMetadata& metadata);
Result<MetadataPtr> decode_metadata(const char* encoded);

// --- Arrays and record batches ------------------------------------------------

Status export_array(const ArrayDataPtr& array, ArrowArray* out);
// A batch is exported as a struct array without validity.
Status export_record_batch(const RecordBatch& batch, ArrowArray* out);

// Imports take over `*array` (its release member is cleared), whatever the
// outcome: on failure the foreign array has been released.
Result<ArrayDataPtr> import_array(ArrowArray* array, const TypePtr& type);
// The array must be a struct array without nulls whose children match `schema`.
Result<RecordBatch> import_record_batch(ArrowArray* array, const SchemaPtr& schema);

// --- Streams -------------------------------------------------------------------

// Serves `reader` through `out`. Errors of the reader are reported as an errno
// value (see `errno_of`) with the error's message from get_last_error, which
// stays valid until the next call on the stream. An error of get_next ends the
// stream: every later get_next reports it again. A null output pointer is
// refused with EINVAL.
void export_reader(std::unique_ptr<RecordBatchReader> reader, ArrowArrayStream* out);
// Takes over `*stream` and reads its schema at once; the stream is released
// when the returned reader is destroyed (or at once on failure).
Result<std::unique_ptr<RecordBatchReader>> import_stream(ArrowArrayStream* stream);

// The errno value reported for an error code, and the code read back from one.
int errno_of(Error::Code code);
Error::Code code_of_errno(int error_number);

}  // namespace columnar
