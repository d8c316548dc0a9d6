// Bulk ingestion throughput against the emulator on loopback, with the emulator
// only decoding and counting the rows (storeInsertedRows false), so that the
// driver's side dominates: splitting, IPC serialization, signing and upload.
//  - BM_Ingest/<batches>/<rows per batch>: one update of a bound stream in its own
//    transaction (Replace mode: table check, drop, create, inserts, commit);
//    batches of 65536 rows (1 MiB) go one per request, batches of 1M rows (16 MiB)
//    are split into 5 MiB payloads first.
//  - BM_SplitOnly: the payloads of one 16 MiB batch without sending them.
//  - BM_UploadVersusCurl/<batches>/<rows per batch>: sending bound batches
//    (splitting, IPC serialization, hashing, signing and upload) next to curl's
//    command-line tool uploading the same payloads, signed ahead, over one
//    connection, in the same run, with the emulator receiving the bodies unread
//    (decodeInsertedRows false). The counter `ratio` is the driver's rate over
//    curl's (goal: 0.9 or more); `driver_cpu_s_gb` and `curl_cpu_s_gb` are the
//    CPU seconds each spends per GB sent (all threads; curl's shell included),
//    `sender_cpu_s_gb` the part of the driver's on the thread that sends.
//
// Not run in CI. By hand, in a release build:
//   cmake -G Ninja -DCMAKE_BUILD_TYPE=Release -B build-rel
//   cmake --build build-rel --target ingest_bench
//   build-rel/bench/ingest/ingest_bench --benchmark_filter=UploadVersusCurl
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "columnar/builder.h"
#include "protocol/src/messages/ingest.h"
#include "src/adbc/bulk_ingest.h"
#include "src/client/http/signing.h"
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

constexpr const char* kAccessKey = "test-access-key";
constexpr const char* kSecretKey = "test-secret-key";
constexpr const char* kDriverVersion = "0.0.32";

const client::zerv::Client& api_client() {
  static const client::zerv::Client client = [] {
    client::zerv::ClientSettings settings;
    settings.auth = client::http::Auth{{kAccessKey}, {kSecretKey}};
    settings.endpoint = emulator().endpoint();
    settings.retry_config = {3, 1ms};
    settings.driver_version = kDriverVersion;
    return std::move(client::zerv::Client::create(settings)).value();
  }();
  return client;
}

const client::provider::ClientProvider& provider() {
  static const client::provider::ClientProvider p =
      client::provider::ClientProvider::from_vips(api_client(), {});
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

std::vector<columnar::RecordBatch> bound_batches(int64_t batches, int64_t rows) {
  std::vector<columnar::RecordBatch> bound;
  for (int64_t b = 0; b < batches; ++b) bound.push_back(narrow_batch(rows, b * rows));
  return bound;
}

void BM_Ingest(benchmark::State& state) {
  const int64_t batches = state.range(0);
  const int64_t rows = state.range(1);
  const auto bound = bound_batches(batches, rows);
  const auto tx = adbc::shared_transaction_context::SharedTransactionManager::automatic(
      provider(), std::make_shared<adbc::background_ends::BackgroundEnds>(std::chrono::seconds(5)));

  for (auto _ : state) {
    adbc::statement::IngestBuilder builder;
    builder.target_db_schema = "bucket/bench";
    builder.target_table = "t";
    builder.mode = adbc::statement::IngestMode::Replace;
    builder.bound_data =
        std::make_unique<columnar::InMemoryReader>(bound.front().schema(), bound);
    const auto operation = adbc::operation::Operation::create(tx.new_operation());
    auto result = adbc::bulk_ingest::execute_update(builder, *operation, provider());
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

protocol::TxId new_transaction() {
  const auto txid = api_client().start_transaction();
  if (!txid.ok()) std::abort();
  return *txid;
}

// The payloads the driver sends for `bound`, each in a file, uploaded by one curl
// process over one connection with requests signed here as the driver signs them.
class RawUpload {
 public:
  explicit RawUpload(const std::vector<columnar::RecordBatch>& bound) {
    for (const auto& batch : bound) {
      ingest::BatchSplitter splitter(batch, *ingest::approximate_size(batch),
                                     ingest::kMaxPayloadSize);
      while (true) {
        auto payload = splitter.next();
        if (!payload.ok()) std::abort();
        if (!payload->has_value()) break;
        const std::string file = new_file();
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>((*payload)->data()),
                   static_cast<std::streamsize>((*payload)->size()));
        payloads_.push_back(
            {file, client::http::payload_hash(**payload), (*payload)->size()});
        bytes_ += (*payload)->size();
      }
    }
  }
  ~RawUpload() {
    for (const auto& f : files_) std::remove(f.c_str());
  }

  // Signs every request for `txid` now (signatures carry the time).
  void sign_for(protocol::TxId txid, const protocol::TableRef& table) {
    std::string config;
    for (const auto& payload : payloads_) {
      if (!config.empty()) config += "next\n";
      config += request_config(txid, table, payload);
    }
    config_file_ = new_file();
    std::ofstream(config_file_) << config;
  }

  bool run() const {
    const std::string command = "curl -K " + config_file_;
    if (std::system(command.c_str()) == 0) return true;
    std::fprintf(stderr, "raw upload failed: %s\n", command.c_str());
    return false;
  }

  size_t bytes() const { return bytes_; }

 private:
  struct PayloadFile {
    std::string path;
    std::string hash;
    size_t size;
  };

  std::string new_file() {
    files_.push_back("/tmp/ingest_bench_" + std::to_string(getpid()) + "_" +
                     std::to_string(files_.size()));
    return files_.back();
  }

  static std::string request_config(protocol::TxId txid, const protocol::TableRef& table,
                                    const PayloadFile& payload) {
    // The driver's own request for the path, query key and headers; the body
    // comes from the file.
    const protocol::messages::ingest::InsertRowsRequest message{txid, table, {}};
    const protocol::http::Request request = message.serialize();
    const std::string path = client::http::normalize_path(request.path);
    const std::string query = protocol::http::url_query(request.query_key);
    const auto signature = client::http::sign(
        {"POST", path, query, payload.hash}, std::chrono::system_clock::now(), kAccessKey,
        std::string("AWS4") + kSecretKey);
    std::vector<std::string> headers = {
        "Authorization: " + signature.authorization,
        "Host: host",
        "tabular-api-version-id: 1",
        std::string("tabular-client-name: DivodiRiduDuzodo-") + kDriverVersion,
        "x-amz-content-sha256: " + payload.hash,
        "x-amz-date: " + signature.amz_date,
        "Content-Type: application/octet-stream",
        "Expect:",
    };
    for (const auto& [header, value] : request.headers) {
      headers.push_back(std::string(protocol::http::wire_name(header)) + ": " + value);
    }
    std::string config = "silent\nshow-error\nfail\nhttp1.1\noutput = \"/dev/null\"\n";
    for (const auto& header : headers) config += "header = \"" + header + "\"\n";
    config += "data-binary = \"@" + payload.path + "\"\n";
    config += "url = \"" + emulator().endpoint() + path + "?" + query + "\"\n";
    return config;
  }

  std::vector<PayloadFile> payloads_;
  std::vector<std::string> files_;
  std::string config_file_;
  size_t bytes_ = 0;
};

// User and system CPU seconds of this process (`who` RUSAGE_SELF, all threads) or
// of its finished children (RUSAGE_CHILDREN).
double cpu_seconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// CPU seconds of the calling thread.
double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

void BM_UploadVersusCurl(benchmark::State& state) {
  const auto bound = bound_batches(state.range(0), state.range(1));
  const protocol::TableRef table{"bucket/bench", "upload"};
  // The server only receives the bodies: the upload is what is compared.
  emulator().configure({{"decodeInsertedRows", false}});
  RawUpload raw(bound);
  double driver_seconds = 0;
  double curl_seconds = 0;
  double driver_cpu = 0;
  double sender_cpu = 0;
  double curl_cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    protocol::TxId txid = new_transaction();
    state.ResumeTiming();
    size_t next = 0;
    const ingest::BatchSource source =
        [&]() -> adbc::error::Result<std::optional<columnar::RecordBatch>> {
      if (next == bound.size()) return std::optional<columnar::RecordBatch>();
      return std::optional(bound[next++]);
    };
    double cpu = cpu_seconds(RUSAGE_SELF);
    const double sender = thread_cpu_seconds();
    auto start = std::chrono::steady_clock::now();
    auto sent = ingest::send_batches(api_client(), txid, table, source);
    driver_seconds +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    driver_cpu += cpu_seconds(RUSAGE_SELF) - cpu;
    sender_cpu += thread_cpu_seconds() - sender;
    state.PauseTiming();
    (void)api_client().rollback_transaction(txid);
    if (!sent.ok()) {
      state.SkipWithError(sent.error().message.c_str());
      break;
    }

    txid = new_transaction();
    raw.sign_for(txid, table);
    cpu = cpu_seconds(RUSAGE_CHILDREN);
    start = std::chrono::steady_clock::now();
    const bool uploaded = raw.run();
    curl_seconds +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    curl_cpu += cpu_seconds(RUSAGE_CHILDREN) - cpu;
    (void)api_client().rollback_transaction(txid);
    if (!uploaded) {
      state.SkipWithError("curl failed");
      break;
    }
    state.ResumeTiming();
  }
  emulator().configure({{"decodeInsertedRows", true}});
  const double bytes = static_cast<double>(raw.bytes()) * state.iterations();
  state.counters["driver_mb_s"] = bytes / driver_seconds / 1e6;
  state.counters["curl_mb_s"] = bytes / curl_seconds / 1e6;
  state.counters["ratio"] = curl_seconds / driver_seconds;
  // CPU seconds per GB sent: the client's own cost, which the load of the machine
  // and the server's speed do not change.
  state.counters["driver_cpu_s_gb"] = driver_cpu / bytes * 1e9;
  // The sending thread's share: the work on the requests' own path.
  state.counters["sender_cpu_s_gb"] = sender_cpu / bytes * 1e9;
  state.counters["curl_cpu_s_gb"] = curl_cpu / bytes * 1e9;
}
BENCHMARK(BM_UploadVersusCurl)
    ->Args({16, 1 << 20})  // 256 MiB in 16 MiB batches: 5 MiB payloads
    ->Args({256, 65536})   // 256 MiB in 1 MiB batches: one payload each
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
