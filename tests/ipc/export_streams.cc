// Writes IPC streams of every type with the C++ writer, each with its canonical
// JSON beside it, into the directory given as the only argument. The ctest test
// ipc_streams_read_by_apache_arrow then reads them with apache-arrow
// (tests/fixtures/generator/check_streams.mjs) and compares the values.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "columnar/ipc/writer.h"
#include "tests/ipc/canonical_json.h"
#include "tests/ipc/random_arrays.h"

namespace {

using columnar::RecordBatch;

struct Case {
  std::string name;
  std::vector<RecordBatch> batches;
};

bool write_case(const std::filesystem::path& dir, const Case& c,
                const columnar::SchemaPtr& schema) {
  auto bytes = columnar::ipc::write_stream(schema, c.batches);
  if (!bytes.ok()) {
    std::fprintf(stderr, "%s: %s\n", c.name.c_str(), bytes.error().describe().c_str());
    return false;
  }
  std::ofstream(dir / (c.name + ".arrows"), std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes->data()),
             static_cast<std::streamsize>(bytes->size()));
  std::ofstream(dir / (c.name + ".json"))
      << ipc_test::stream_document(*schema, c.batches) << "\n";
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);

  const auto schema = ipc_test::every_type_schema();
  const RecordBatch whole = ipc_test::random_batch(schema, 40, 1);
  const RecordBatch other = ipc_test::random_batch(schema, 17, 2);
  const std::vector<Case> cases = {
      {"whole", {whole}},
      {"slice_3_13", {whole.slice(3, 13)}},
      {"slice_1_38", {whole.slice(1, 38)}},
      {"slice_at_end", {whole.slice(37, 3)}},
      // Batches sharing dictionaries, an empty slice between them.
      {"slices_in_one_stream",
       {whole.slice(0, 7), whole.slice(7, 0), whole.slice(11, 29)}},
      // The second batch brings other dictionaries, which replace the first.
      {"replaced_dictionaries", {whole.slice(5, 9), other, whole.slice(2, 3)}},
  };
  for (const Case& c : cases) {
    if (!write_case(dir, c, schema)) return 1;
  }
  return 0;
}
