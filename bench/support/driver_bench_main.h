// The main() of the benchmarks that run the driver: Google Benchmark's, with the
// driver's log sent to a scratch directory instead of the home directory.
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

namespace bench_support {

// `log_dir_name`: the scratch directory's name under the temporary directory.
inline int run_driver_benchmarks(int argc, char** argv, const char* log_dir_name) {
  const auto log_dir = std::filesystem::temp_directory_path() / log_dir_name;
  ::setenv("ZERV_ADBC_LOG_DIR", log_dir.c_str(), 0);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench_support
