// Cost of opening a connection through the ADBC function table against the emulator
// on loopback: AdbcDatabaseNew, its options and Init, AdbcConnectionNew and Init
// (which asks the server for its capabilities: one request, so over https the TLS
// handshake is included), then the release of both. The first open of a benchmark
// is timed apart (`first_open_ms`): it parses the trusted roots, which later opens
// take from the process's cache. `median_ms` is the median of the later opens.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "adbc.h"
#include "bench/support/driver_bench_main.h"
#include "capi/driver_table.h"
#include "src/adbc/driver.h"
#include "tests/support/emulator.h"

namespace {

using Clock = std::chrono::steady_clock;

test_support::Emulator& plain_emulator() {
  static test_support::Emulator* emu = new test_support::Emulator();
  return *emu;
}

test_support::Emulator& tls_emulator() {
  static test_support::Emulator* emu = [] {
    test_support::EmulatorOptions options;
    options.tls = true;
    return new test_support::Emulator(options);
  }();
  return *emu;
}

// The error's text, or nothing on success; releases the error.
std::string failure(AdbcStatusCode status, AdbcError& error) {
  std::string text;
  if (status != ADBC_STATUS_OK) {
    text = error.message != nullptr ? error.message : "ADBC call failed";
  }
  if (error.release != nullptr) error.release(&error);
  error = AdbcError{};
  return text;
}

// Opens a database and a connection on `endpoint` and releases both; the first
// failure's text, or nothing.
std::string open_and_release(AdbcDriver& driver, const std::string& endpoint) {
  AdbcError error{};
  AdbcDatabase db{};
  AdbcConnection conn{};
  std::string failed;
  auto check = [&](AdbcStatusCode status) {
    std::string text = failure(status, error);
    if (failed.empty()) failed = std::move(text);
    return failed.empty();
  };
  const bool opened = check(driver.DatabaseNew(&db, &error)) &&
                      check(driver.DatabaseSetOption(&db, "zerv.db.endpoint",
                                                     endpoint.c_str(), &error)) &&
                      check(driver.DatabaseSetOption(&db, "zerv.db.access_key",
                                                     "test-access-key", &error)) &&
                      check(driver.DatabaseSetOption(&db, "zerv.db.secret_key",
                                                     "test-secret-key", &error)) &&
                      check(driver.DatabaseInit(&db, &error)) &&
                      check(driver.ConnectionNew(&conn, &error)) &&
                      check(driver.ConnectionInit(&conn, &db, &error));
  (void)opened;  // a failure's text is in `failed`; what was opened is released
  if (conn.private_data != nullptr) check(driver.ConnectionRelease(&conn, &error));
  if (db.private_data != nullptr) check(driver.DatabaseRelease(&db, &error));
  return failed;
}

double milliseconds(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void run_opens(benchmark::State& state, const std::string& endpoint) {
  AdbcError error{};
  AdbcDriver driver{};
  std::string failed = failure(
      capi::driver_init<adbc::driver::ZervDriver>(ADBC_VERSION_1_1_0, &driver, &error),
      error);
  const auto first_start = Clock::now();
  if (failed.empty()) failed = open_and_release(driver, endpoint);
  state.counters["first_open_ms"] = milliseconds(Clock::now() - first_start);

  std::vector<double> opens_ms;
  for (auto _ : state) {
    if (!failed.empty()) break;
    const auto start = Clock::now();
    failed = open_and_release(driver, endpoint);
    opens_ms.push_back(milliseconds(Clock::now() - start));
  }
  if (!failed.empty()) state.SkipWithError(failed.c_str());
  state.counters["median_ms"] = median(opens_ms);
  if (driver.release != nullptr) driver.release(&driver, &error);
  failure(ADBC_STATUS_OK, error);
}

void BM_OpenConnectionHttp(benchmark::State& state) {
  run_opens(state, plain_emulator().endpoint());
}

// Trusts the emulator's certificate, with the platform's folder (SSL_CERT_DIR) as
// it is set.
void BM_OpenConnectionHttps(benchmark::State& state) {
  ::setenv("SSL_CERT_FILE", tls_emulator().ca_file().c_str(), 1);
  run_opens(state, tls_emulator().endpoint());
}

// A fixed count: each benchmark runs once, so its first open is the one that
// parses the roots.
BENCHMARK(BM_OpenConnectionHttp)
    ->Iterations(100)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenConnectionHttps)
    ->Iterations(100)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return bench_support::run_driver_benchmarks(argc, argv, "verodo-connection-bench");
}
