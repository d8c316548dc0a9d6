// libFuzzer target for the IPC stream reader: any input must end in batches or
// an error, with every read in bounds (built with ASan and UBSan).
#include <cstddef>
#include <cstdint>
#include <span>

#include "columnar/ipc/reader.h"

namespace {

using namespace columnar;

// Small limits keep hostile size prefixes from exhausting the fuzzer's memory.
constexpr ipc::ReadLimits kLimits{.max_metadata_size = 1 << 20,
                                  .max_body_size = 16 << 20};

class SpanStream final : public util::InputStream {
 public:
  explicit SpanStream(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  util::Result<size_t, util::IoError> read_some(uint8_t* dst, size_t capacity) override {
    // Odd-sized reads exercise the refilling of partial prefixes.
    const size_t n = std::min({capacity, bytes_.size(), size_t{13}});
    std::copy_n(bytes_.begin(), n, dst);
    bytes_ = bytes_.subspan(n);
    return n;
  }

 private:
  std::span<const uint8_t> bytes_;
};

void drain(RecordBatchReader& reader) {
  for (int i = 0; i < 1000; ++i) {
    auto next = reader.next();
    if (!next.ok() || !next->has_value()) return;
  }
}

// Batch messages of a fixed schema, as the query fetchers read them.
const SchemaPtr& known_schema() {
  static const SchemaPtr s = schema({
      field("i", int64()),
      field("s", utf8()),
      field("l", list(int32())),
      field("st", struct_({field("b", boolean()), field("d", decimal128(20, 2))})),
      field("u", dense_union({field("x", int8()), field("y", large_binary())})),
      field("d", dictionary(int16(), utf8())),
  });
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  (void)ipc::read_schema_message(bytes);

  if (auto buffer = Buffer::copy_of(bytes); buffer.ok()) {
    if (auto reader = ipc::StreamReader::open(*buffer, kLimits); reader.ok())
      drain(**reader);
  }
  {
    SpanStream stream(bytes);
    if (auto reader = ipc::StreamReader::open(stream, kLimits); reader.ok())
      drain(**reader);
  }
  {
    SpanStream stream(bytes);
    drain(*ipc::StreamReader::open_with_schema(known_schema(), stream, kLimits));
  }
  return 0;
}
