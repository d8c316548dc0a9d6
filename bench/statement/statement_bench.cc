// Latency of a one-row query through the ADBC function table against the emulator
// on loopback: execute, read the stream to its end, release it. Reported with the
// number of HTTP requests each query took, read from the emulator's request log
// (start-transaction, start-query, status polls, data, finish-data, finish-query,
// commit).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "adbc.h"
#include "bench/support/driver_bench_main.h"
#include "capi/driver_table.h"
#include "src/adbc/driver.h"
#include "tests/support/emulator.h"

namespace {

// Created on first use and never destroyed, so the same emulator serves every run of the benchmark
// in this process.
test_support::Emulator& emulator() {
  static test_support::Emulator* emu = new test_support::Emulator();
  return *emu;
}

// Marks the benchmark as skipped with the driver's message, or a generic one when the message is
// null, and releases that message so the same AdbcError can be passed to the next call.
bool ok(AdbcStatusCode status, AdbcError& error, benchmark::State& state) {
  if (status == ADBC_STATUS_OK) return true;
  state.SkipWithError(error.message != nullptr ? error.message : "ADBC call failed");
  if (error.release != nullptr) error.release(&error);
  return false;
}

// Reads the stream to its end; false on an error.
bool read_all(ArrowArrayStream& stream) {
  ArrowSchema schema{};
  if (stream.get_schema(&stream, &schema) != 0) return false;
  schema.release(&schema);
  while (true) {
    ArrowArray batch{};
    // On an error the stream is left to the caller, which releases it whether or not reading
    // succeeded.
    if (stream.get_next(&stream, &batch) != 0) return false;
    // An array whose release is null marks the end of the stream; every other array is released
    // before the next get_next.
    if (batch.release == nullptr) return true;
    batch.release(&batch);
  }
}

void BM_OneRowQuery(benchmark::State& state) {
  const auto& emu = emulator();
  emu.reset();
  AdbcError error{};
  AdbcDriver driver{};
  AdbcDatabase db{};
  AdbcConnection conn{};
  AdbcStatement stmt{};
  if (!ok(capi::driver_init<adbc::driver::ZervDriver>(ADBC_VERSION_1_1_0, &driver,
                                                      &error),
          error, state)) {
    return;
  }
  const std::string endpoint = emu.endpoint();
  // The && chain stops at the first failed call, which has already skipped the benchmark; `ready`
  // then ends the timed loop before its first query.
  bool ready =
      ok(driver.DatabaseNew(&db, &error), error, state) &&
      ok(driver.DatabaseSetOption(&db, "zerv.db.endpoint", endpoint.c_str(), &error),
         error, state) &&
      ok(driver.DatabaseSetOption(&db, "zerv.db.access_key", "test-access-key", &error),
         error, state) &&
      ok(driver.DatabaseSetOption(&db, "zerv.db.secret_key", "test-secret-key", &error),
         error, state) &&
      ok(driver.DatabaseInit(&db, &error), error, state) &&
      ok(driver.ConnectionNew(&conn, &error), error, state) &&
      ok(driver.ConnectionInit(&conn, &db, &error), error, state) &&
      ok(driver.StatementNew(&conn, &stmt, &error), error, state) &&
      ok(driver.StatementSetSqlQuery(&stmt, "SELECT 42 AS answer", &error), error, state);

  // Sent after setup, so the request log read after the loop holds only the timed queries'
  // requests.
  emu.control("DELETE", "/requests");
  int64_t queries = 0;
  for (auto _ : state) {
    if (!ready) break;
    ArrowArrayStream stream{};
    if (!ok(driver.StatementExecuteQuery(&stmt, &stream, nullptr, &error), error,
            state)) {
      break;
    }
    const bool read = read_all(stream);
    stream.release(&stream);
    if (!read) {
      state.SkipWithError("reading the result failed");
      break;
    }
    ++queries;
  }
  // Guarded so that a run that failed before any query reports no counter instead of dividing by
  // zero.
  if (queries > 0) {
    state.counters["http_requests_per_query"] =
        static_cast<double>(emu.requests().size()) / static_cast<double>(queries);
  }

  // Only handles whose New succeeded have private_data, so only those are released; they go in
  // reverse order of creation.
  if (stmt.private_data != nullptr) driver.StatementRelease(&stmt, &error);
  if (conn.private_data != nullptr) driver.ConnectionRelease(&conn, &error);
  if (db.private_data != nullptr) driver.DatabaseRelease(&db, &error);
  driver.release(&driver, &error);
  // Releases any message that the release calls above left in `error`.
  if (error.release != nullptr) error.release(&error);
}
BENCHMARK(BM_OneRowQuery)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return bench_support::run_driver_benchmarks(argc, argv, "verodo-statement-bench");
}
