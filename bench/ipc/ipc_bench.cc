// IPC decode and C data export of a 64 MiB batch of wide fixed-width and string
// columns, against a memcpy of the same bytes. Decoding from memory is zero-copy
// (arrays are views of the message body), so its throughput should be a large
// multiple of memcpy's; decoding from a byte stream copies each body once and
// should come close to memcpy.
//
//   build/bench/ipc/ipc_bench --benchmark_counters_tabular=true
// GCC 12 at -O3 reports false positives in inlined std::string and std::optional
// code of this file.
#pragma GCC diagnostic ignored "-Wrestrict"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "columnar/c_data.h"
#include "columnar/ipc/reader.h"
#include "columnar/ipc/writer.h"

namespace {

using namespace columnar;

constexpr int64_t kRows = 512 * 1024;
constexpr int kFixedColumns = 12;  // int64 and float64: 48 MiB
constexpr int kStringColumns = 4;  // 4-byte strings and int32 offsets: 16 MiB

BufferPtr filled(int64_t size, uint64_t seed) {
  auto buffer = Buffer::allocate(size).value();
  std::mt19937_64 rng(seed);
  for (int64_t i = 0; i + 8 <= size; i += 8) {
    const uint64_t v = rng();
    std::memcpy(buffer->mutable_data() + i, &v, 8);
  }
  return buffer;
}

RecordBatch make_batch() {
  std::vector<FieldPtr> fields;
  std::vector<ArrayDataPtr> columns;
  for (int c = 0; c < kFixedColumns; ++c) {
    auto type = c % 2 ? float64() : int64();
    fields.push_back(field("f" + std::to_string(c), type));
    columns.push_back(ArrayData::make(type, kRows, {nullptr, filled(kRows * 8, c)}, 0));
  }
  for (int c = 0; c < kStringColumns; ++c) {
    fields.push_back(field("s" + std::to_string(c), utf8()));
    auto offsets = Buffer::allocate((kRows + 1) * 4).value();
    auto* o = reinterpret_cast<int32_t*>(offsets->mutable_data());
    for (int64_t i = 0; i <= kRows; ++i) o[i] = static_cast<int32_t>(i * 4);
    columns.push_back(ArrayData::make(utf8(), kRows,
                                      {nullptr, offsets, filled(kRows * 4, 100 + c)}, 0));
  }
  return RecordBatch::make(schema(fields), columns, kRows).value();
}

const std::vector<uint8_t>& stream_bytes() {
  static const std::vector<uint8_t> bytes = [] {
    const RecordBatch batch = make_batch();
    return ipc::write_stream(batch.schema(), std::vector<RecordBatch>{batch}).value();
  }();
  return bytes;
}

BufferPtr stream_buffer() {
  static const BufferPtr buffer =
      Buffer::copy_of(std::span<const uint8_t>(stream_bytes())).value();
  return buffer;
}

void set_bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(stream_bytes().size()));
}

void BM_Memcpy(benchmark::State& state) {
  const auto& bytes = stream_bytes();
  std::vector<uint8_t> target(bytes.size());
  for (auto _ : state) {
    std::memcpy(target.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  set_bytes(state);
}
BENCHMARK(BM_Memcpy)->UseRealTime();

void BM_IpcDecodeInMemory(benchmark::State& state) {
  const BufferPtr data = stream_buffer();
  for (auto _ : state) {
    auto reader = ipc::StreamReader::open(data).value();
    auto batch = reader->next().value();
    benchmark::DoNotOptimize(batch->column(0).get());
  }
  set_bytes(state);
}
BENCHMARK(BM_IpcDecodeInMemory)->UseRealTime();

class MemoryStream final : public util::InputStream {
 public:
  explicit MemoryStream(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
  util::Result<size_t, util::IoError> read_some(uint8_t* dst, size_t capacity) override {
    const size_t n = std::min(capacity, bytes_.size() - position_);
    std::memcpy(dst, bytes_.data() + position_, n);
    position_ += n;
    return n;
  }

 private:
  const std::vector<uint8_t>& bytes_;
  size_t position_ = 0;
};

// Decoding from a byte stream as a fetcher does: a reader over a stream, its
// message bodies recycled through one pool across readers. Each iteration also
// copies the same bytes with memcpy; the counter `memcpy_ratio` is the decode's
// rate over memcpy's (goal: 0.5 or more).
void BM_IpcDecodeFromStream(benchmark::State& state) {
  const auto& bytes = stream_bytes();
  std::vector<uint8_t> target(bytes.size());
  const BufferPool bodies;
  double decode_seconds = 0;
  double memcpy_seconds = 0;
  auto seconds_since = [](std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
        .count();
  };
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    MemoryStream input(bytes);
    auto reader = ipc::StreamReader::open(input, {}, bodies).value();
    auto batch = reader->next().value();
    benchmark::DoNotOptimize(batch->column(0).get());
    batch.reset();
    const double decoded = seconds_since(start);
    decode_seconds += decoded;
    state.SetIterationTime(decoded);

    start = std::chrono::steady_clock::now();
    std::memcpy(target.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
    memcpy_seconds += seconds_since(start);
  }
  set_bytes(state);
  state.counters["memcpy_ratio"] = memcpy_seconds / decode_seconds;
}
BENCHMARK(BM_IpcDecodeFromStream)->UseManualTime();

void BM_IpcDecodeAndExportToC(benchmark::State& state) {
  const BufferPtr data = stream_buffer();
  for (auto _ : state) {
    auto reader = ipc::StreamReader::open(data).value();
    auto batch = reader->next().value();
    ArrowArray exported;
    if (!export_record_batch(*batch, &exported).ok())
      state.SkipWithError("export failed");
    exported.release(&exported);
  }
  set_bytes(state);
}
BENCHMARK(BM_IpcDecodeAndExportToC)->UseRealTime();

void BM_IpcEncode(benchmark::State& state) {
  const RecordBatch batch = make_batch();
  for (auto _ : state) {
    auto bytes =
        ipc::write_stream(batch.schema(), std::vector<RecordBatch>{batch}).value();
    benchmark::DoNotOptimize(bytes.data());
  }
  set_bytes(state);
}
BENCHMARK(BM_IpcEncode)->UseRealTime();

}  // namespace
