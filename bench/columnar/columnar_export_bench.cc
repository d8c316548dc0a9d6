// Handing a batch to the host through the C data interface must cost the same
// whatever the batch's size: export only points at the existing buffers. The
// builder benchmark gives the per-value cost of the metadata results' builders.
#include <benchmark/benchmark.h>

#include "columnar/builder.h"
#include "columnar/c_data.h"

namespace columnar {
namespace {

RecordBatch make_batch(int64_t rows) {
  Int64Builder ids;
  ListBuilder tags(std::make_unique<StringBuilder>());
  for (int64_t i = 0; i < rows; ++i) {
    (void)ids.append(i);
    (void)tags.append();
    (void)tags.values_as<StringBuilder>().append("tag");
  }
  auto s = schema({field("id", int64(), false), field("tags", list(utf8()))});
  return *RecordBatch::make(s, {*ids.finish(), *tags.finish()});
}

void BM_ExportImportBatch(benchmark::State& state) {
  const RecordBatch batch = make_batch(state.range(0));
  for (auto _ : state) {
    UniqueArray exported;
    if (!export_record_batch(batch, exported.get()).ok()) state.SkipWithError("export");
    auto imported = import_record_batch(exported.get(), batch.schema());
    benchmark::DoNotOptimize(imported);
  }
}
// Export alone is constant in the row count; import includes validation,
// which walks the offsets once.
BENCHMARK(BM_ExportImportBatch)->Range(1 << 10, 1 << 20);

void BM_ExportBatch(benchmark::State& state) {
  const RecordBatch batch = make_batch(state.range(0));
  for (auto _ : state) {
    UniqueArray exported;
    if (!export_record_batch(batch, exported.get()).ok()) state.SkipWithError("export");
    benchmark::DoNotOptimize(exported.get()->buffers);
  }
}
BENCHMARK(BM_ExportBatch)->Range(1 << 10, 1 << 20);

void BM_BuildStrings(benchmark::State& state) {
  for (auto _ : state) {
    StringBuilder builder;
    for (int64_t i = 0; i < state.range(0); ++i) (void)builder.append("column_name");
    benchmark::DoNotOptimize(builder.finish());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BuildStrings)->Arg(1 << 14);

}  // namespace
}  // namespace columnar
