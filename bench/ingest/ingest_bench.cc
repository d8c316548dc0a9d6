// Bulk ingestion throughput against the emulator on loopback, with the emulator
// only decoding and counting the rows (storeInsertedRows false), so that the
// driver's side dominates: splitting, IPC serialization, signing and upload.
//  - BM_Ingest/<batches>/<rows per batch>: one update of a bound stream in its own
//    transaction (Replace mode: table check, drop, create, inserts, commit);
//    batches of 65536 rows (1 MiB) go one per request, batches of 1M rows (16 MiB)
//    are split into 5 MiB payloads first.
//  - BM_SplitOnly: the payloads of one 16 MiB batch without sending them.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "columnar/builder.h"
#include "src/adbc/bulk_ingest.h"
#include "src/ingest.h"
#include "tests/support/emulator.h"

namespace {

using namespace std::chrono_literals;

test_support::Emulator& emulator() {
  static test_support::Emulator* emu = [] {
    auto* e = new test_support::Emulator();
    e->configure({{"storeInsertedRows", false}});
    return e;
  }();
  return *emu;
}

const client::provider::ClientProvider& provider() {
  static const client::provider::ClientProvider p = [] {
    client::zerv::ClientSettings settings;
    settings.auth = client::http::Auth{{"test-access-key"}, {"test-secret-key"}};
    settings.endpoint = emulator().endpoint();
    settings.retry_config = {3, 1ms};
    settings.driver_version = "0.0.32";
    auto client = std::move(client::zerv::Client::create(settings)).value();
    return client::provider::ClientProvider::from_vips(client, {});
  }();
  return p;
}

// id BIGINT, value DOUBLE: 16 bytes per row.
columnar::RecordBatch narrow_batch(int64_t rows, int64_t first) {
  columnar::Int64Builder ids;
  columnar::Float64Builder values;
  for (int64_t i = first; i < first + rows; ++i) {
    (void)ids.append(i);
    (void)values.append(static_cast<double>(i) * 0.5);
  }
  auto schema = columnar::schema({columnar::field("id", columnar::int64()),
                                  columnar::field("value", columnar::float64())});
  return std::move(columnar::RecordBatch::make(schema, {*ids.finish(), *values.finish()}))
      .value();
}

void BM_Ingest(benchmark::State& state) {
  const int64_t batches = state.range(0);
  const int64_t rows = state.range(1);
  std::vector<columnar::RecordBatch> bound;
  for (int64_t b = 0; b < batches; ++b) bound.push_back(narrow_batch(rows, b * rows));
  const auto tx =
      adbc::shared_transaction_context::SharedTransactionManager::automatic(provider());

  for (auto _ : state) {
    adbc::statement::IngestBuilder builder;
    builder.target_db_schema = "bucket/bench";
    builder.target_table = "t";
    builder.mode = adbc::statement::IngestMode::Replace;
    builder.bound_data =
        std::make_unique<columnar::InMemoryReader>(bound.front().schema(), bound);
    auto result = adbc::bulk_ingest::execute_update(builder, tx, provider());
    if (!result.ok()) {
      state.SkipWithError(result.error().message.c_str());
      break;
    }
  }
  const int64_t bytes_per_update = batches * rows * 16;
  state.SetBytesProcessed(state.iterations() * bytes_per_update);
  state.SetItemsProcessed(state.iterations() * batches * rows);
}
BENCHMARK(BM_Ingest)
    ->Args({256, 65536})   // 256 MiB in 1 MiB batches
    ->Args({16, 1 << 20})  // 256 MiB in 16 MiB batches, split into 5 MiB payloads
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_SplitOnly(benchmark::State& state) {
  const auto batch = narrow_batch(1 << 20, 0);
  for (auto _ : state) {
    auto estimate = ingest::approximate_size(batch);
    ingest::BatchSplitter splitter(batch, *estimate, ingest::kMaxPayloadSize);
    while (true) {
      auto payload = splitter.next();
      if (!payload.ok() || !payload->has_value()) break;
      benchmark::DoNotOptimize(payload->value().data());
    }
  }
  state.SetBytesProcessed(state.iterations() * (int64_t{1} << 20) * 16);
}
BENCHMARK(BM_SplitOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
