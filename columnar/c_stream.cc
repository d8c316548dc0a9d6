// ArrowArrayStream export (serving a RecordBatchReader) and import.
#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "columnar/c_data.h"

namespace columnar {
namespace {

struct StreamPrivate {
  std::unique_ptr<RecordBatchReader> reader;
  std::string last_error;  // what get_last_error hands out, until the next call
  // The error that ended the stream. A reader may well answer a later call with
  // its end, but a consumer that retries must not take a failed stream for a
  // complete one: every later get_next reports this error again.
  std::optional<Error> failure;
};

StreamPrivate& private_of(ArrowArrayStream* stream) {
  return *static_cast<StreamPrivate*>(stream->private_data);
}

int report(StreamPrivate& priv, const Error& error) {
  priv.last_error = error.message;
  return errno_of(error.code);
}

// Runs `body` and turns any escaping exception (an allocation failure deep
// inside a reader) into an error, so nothing unwinds into the consumer.
template <class F>
Status caught(F&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return util::Err{Error::out_of_memory("out of memory")};
  } catch (const std::exception& e) {
    return util::Err{Error::unknown(e.what())};
  } catch (...) {
    return util::Err{Error::unknown("unexpected failure in the stream")};
  }
}

// Runs one stream callback: clears the previous error and reports a failure
// through the return value and get_last_error.
template <class F>
int guarded(ArrowArrayStream* stream, F&& body) {
  if (stream == nullptr || stream->release == nullptr) return EINVAL;
  StreamPrivate& priv = private_of(stream);
  priv.last_error.clear();
  Status status = caught([&] { return body(priv); });
  if (!status.ok()) return report(priv, status.error());
  return 0;
}

int stream_get_schema(ArrowArrayStream* stream, ArrowSchema* out) {
  return guarded(stream, [out](StreamPrivate& priv) -> Status {
    if (out == nullptr) return invalid("get_schema was called without an ArrowSchema");
    SchemaPtr schema = priv.reader->schema();
    if (!schema) return invalid("the stream has no schema");
    return export_schema(*schema, out);
  });
}

Status export_next(StreamPrivate& priv, ArrowArray* out) {
  UTIL_ASSIGN_OR_RETURN(auto batch, priv.reader->next());
  if (!batch) {
    std::memset(out, 0, sizeof(*out));  // release == nullptr marks the end
    return {};
  }
  return export_record_batch(*batch, out);
}

int stream_get_next(ArrowArrayStream* stream, ArrowArray* out) {
  return guarded(stream, [out](StreamPrivate& priv) -> Status {
    // A misuse of the call, not a failure of the stream: it stays usable.
    if (out == nullptr) return invalid("get_next was called without an ArrowArray");
    if (!priv.failure) {
      Status served = caught([&] { return export_next(priv, out); });
      if (served.ok()) return served;
      priv.failure = served.error();
    }
    return util::Err{*priv.failure};
  });
}

const char* stream_get_last_error(ArrowArrayStream* stream) {
  if (stream == nullptr || stream->release == nullptr) return nullptr;
  const std::string& error = private_of(stream).last_error;
  return error.empty() ? nullptr : error.c_str();
}

void stream_release(ArrowArrayStream* stream) {
  if (stream == nullptr || stream->release == nullptr) return;
  delete static_cast<StreamPrivate*>(stream->private_data);
  stream->private_data = nullptr;
  stream->release = nullptr;
}

class ImportedStreamReader final : public RecordBatchReader {
 public:
  ImportedStreamReader(UniqueArrayStream stream, SchemaPtr schema)
      : stream_(std::move(stream)), schema_(std::move(schema)) {}

  SchemaPtr schema() override { return schema_; }

  Result<std::optional<RecordBatch>> next() override {
    if (!stream_.valid()) return std::optional<RecordBatch>();
    UniqueArray array;
    const int rc = stream_->get_next(stream_.get(), array.get());
    if (rc != 0) return util::Err{stream_error(stream_, rc)};
    if (!array.valid()) {
      stream_.reset();  // the producer is done; let it free its resources now
      return std::optional<RecordBatch>();
    }
    UTIL_ASSIGN_OR_RETURN(auto batch, import_record_batch(array.get(), schema_));
    return std::optional<RecordBatch>(std::move(batch));
  }

  static Error stream_error(UniqueArrayStream& stream, int rc) {
    const char* message =
        stream->get_last_error ? stream->get_last_error(stream.get()) : nullptr;
    std::string text = message != nullptr && *message != '\0'
                           ? std::string(message)
                           : "stream failed: " + std::string(std::strerror(rc));
    return Error{code_of_errno(rc), std::move(text)};
  }

 private:
  UniqueArrayStream stream_;
  SchemaPtr schema_;
};

}  // namespace

int errno_of(Error::Code code) {
  switch (code) {
    case Error::Code::Invalid:
    case Error::Code::TypeError:
      return EINVAL;
    case Error::Code::NotImplemented:
      return ENOSYS;
    case Error::Code::IoError:
      return EIO;
    case Error::Code::OutOfMemory:
      return ENOMEM;
    case Error::Code::Cancelled:
      return ECANCELED;
    case Error::Code::KeyError:
      return ENOENT;
    case Error::Code::Unknown:
      return EIO;
  }
  return EIO;
}

Error::Code code_of_errno(int error_number) {
  switch (error_number) {
    case EINVAL:
      return Error::Code::Invalid;
    case ENOSYS:
    case ENOTSUP:
      return Error::Code::NotImplemented;
    case EIO:
      return Error::Code::IoError;
    case ENOMEM:
      return Error::Code::OutOfMemory;
    case ECANCELED:
      return Error::Code::Cancelled;
    case ENOENT:
      return Error::Code::KeyError;
    default:
      return Error::Code::Unknown;
  }
}

void export_reader(std::unique_ptr<RecordBatchReader> reader, ArrowArrayStream* out) {
  out->get_schema = stream_get_schema;
  out->get_next = stream_get_next;
  out->get_last_error = stream_get_last_error;
  out->release = stream_release;
  out->private_data = new StreamPrivate{std::move(reader), {}, std::nullopt};
}

Result<std::unique_ptr<RecordBatchReader>> import_stream(ArrowArrayStream* stream) {
  if (stream == nullptr || stream->release == nullptr) {
    return invalid("cannot import a released ArrowArrayStream");
  }
  UniqueArrayStream owned(stream);
  if (owned->get_schema == nullptr || owned->get_next == nullptr) {
    return invalid("invalid ArrowArrayStream: missing callbacks");
  }
  UniqueSchema schema;
  const int rc = owned->get_schema(owned.get(), schema.get());
  if (rc != 0) return util::Err{ImportedStreamReader::stream_error(owned, rc)};
  if (!schema.valid()) return invalid("invalid ArrowArrayStream: no schema");
  UTIL_ASSIGN_OR_RETURN(auto imported, import_schema(schema.get()));
  return std::unique_ptr<RecordBatchReader>(
      new ImportedStreamReader(std::move(owned), std::move(imported)));
}

}  // namespace columnar
