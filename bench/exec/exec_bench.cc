// Streaming large results from the emulator's synthetic scenario
// ("SELECT * FROM verodo_synthetic(B)": B record batches of 1 MiB):
//
//  - BM_StreamVersusCurl/<MiB>: the streaming reader's rate next to a raw download
//    of the same data replies by curl's command-line tool over the same number
//    of parallel connections (three, one per fetcher), in the same run. The
//    counter `ratio` is the reader's rate over curl's (goal: 0.9 or more). The
//    counters `reader_cpu_s_gib` and `curl_cpu_s_gib` are the CPU seconds spent
//    per GiB: this process's user and system time over all its threads, against
//    the user and system time of the curl processes; `cpu_ratio` is the first
//    over the second (goal: 1.7 or less).
//  - BM_StreamPeakMemory/<MiB>: the process's peak resident memory while
//    streaming (counter `peak_rss_mib`; goal: under 64 MiB, the same for every
//    result size).
//
// Not run in CI. By hand, in a release build:
//   cmake -G Ninja -DCMAKE_BUILD_TYPE=Release -B build-rel
//   cmake --build build-rel --target exec_bench
//   build-rel/bench/exec/exec_bench
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "src/adbc/operation.h"
#include "src/adbc/shared_transaction_context.h"
#include "src/client/http/signing.h"
#include "src/client/provider.h"
#include "src/client/start_query_client.h"
#include "src/zerv_record_batch_reader.h"
#include "tests/support/emulator.h"

namespace {

using namespace std::chrono_literals;
namespace query = protocol::messages::query;
namespace data = protocol::messages::data;

constexpr int kFetchers = 3;
constexpr int kBatchesPerChunk = 8;
constexpr int64_t kWarmUpMiB = 256;
constexpr const char* kAccessKey = "test-access-key";
constexpr const char* kSecretKey = "test-secret-key";
constexpr const char* kDriverVersion = "0.0.32";

test_support::Emulator& emulator() {
  static test_support::Emulator* emu = [] {
    test_support::EmulatorOptions options;
    options.addresses = kFetchers;
    auto* e = new test_support::Emulator(options);
    e->configure({{"ticketsPerQuery", kFetchers}, {"batchesPerChunk", kBatchesPerChunk}});
    return e;
  }();
  return *emu;
}

const client::zerv::Client& api_client() {
  static const client::zerv::Client client = [] {
    client::zerv::ClientSettings settings;
    settings.auth = client::http::Auth{{kAccessKey}, {kSecretKey}};
    settings.endpoint = emulator().endpoint();
    settings.driver_version = kDriverVersion;
    return std::move(client::zerv::Client::create(settings)).value();
  }();
  return client;
}

std::string synthetic_sql(int64_t mib) {
  return "SELECT * FROM verodo_synthetic(" + std::to_string(mib) + ")";
}

query::StartQueryResponse start_query(const std::string& sql,
                                      client::zerv::Client* served_by) {
  query::StartQueryRequest request;
  request.txid = protocol::TxId{std::stoull(
      emulator().control_json("POST", "/transactions")["txid"].get<std::string>())};
  request.query = sql;
  auto started =
      client::start_query_client::StartQueryClient({api_client()}).start_query(request);
  if (!started.ok()) {
    std::fprintf(stderr, "start query: %s\n", started.error().to_string().c_str());
    std::abort();
  }
  if (served_by != nullptr) *served_by = started->second;
  return std::move(started->first);
}

// Reads the whole result through the streaming reader; returns the rows.
int64_t stream_all(int64_t mib) {
  client::zerv::Client client = api_client();
  auto reply = start_query(synthetic_sql(mib), &client);
  const auto provider = client::provider::ClientProvider::from_vips(client, {});
  query_state::SharedQueryState state(reply.status.query_id);
  auto reader = zerv_record_batch_reader::ZervRecordBatchReader::create(
      client, provider,
      adbc::operation::Operation::create(
          adbc::shared_transaction_context::SharedTransactionManager::external(
              protocol::TxId{1}, std::make_shared<adbc::background_ends::BackgroundEnds>(std::chrono::seconds(5)))),
      state, std::move(reply), {});
  if (!reader.ok()) std::abort();
  int64_t rows = 0;
  while (true) {
    auto batch = (*reader)->next();
    if (!batch.ok()) {
      std::fprintf(stderr, "stream: %s\n", batch.error().message.c_str());
      std::abort();
    }
    if (!batch->has_value()) return rows;
    rows += (*batch)->num_rows();
  }
}

// One curl process per fetcher, each downloading one ticket's chunks in order over
// one connection, with requests signed here as the driver signs them.
class RawDownload {
 public:
  explicit RawDownload(int64_t mib) {
    const auto reply = start_query(synthetic_sql(mib), nullptr);
    const auto tickets = announced_tickets(reply.status.query_id);
    const auto state = emulator().control_json("GET", "/state");
    const auto& chunks = state["queries"].back()["tickets"];
    // The requests go to curl config files: a command line this long would not
    // pass as one argument.
    std::string command;
    std::string waits;
    for (size_t t = 0; t < tickets.size(); ++t) {
      std::string config;
      for (int offset = 0; offset < chunks[t]["chunks"].get<int>(); ++offset) {
        if (offset > 0) config += "next\n";
        config += request_config(reply.status.query_id, tickets[t], offset);
      }
      const std::string file = new_file();
      std::ofstream(file) << config;
      const std::string pid = "p" + std::to_string(t);
      command += "curl -K " + file + " & " + pid + "=$!; ";
      waits += (waits.empty() ? "wait $" : " && wait $") + pid;
    }
    command_ = command + waits;
  }
  ~RawDownload() {
    for (const auto& f : files_) std::remove(f.c_str());
  }

  bool run() const {
    const int rc = std::system(command_.c_str());
    if (rc == 0) return true;
    std::fprintf(stderr, "raw download failed (%d): %s\n", rc, command_.c_str());
    return false;
  }

 private:
  static std::vector<query::Ticket> announced_tickets(const query::QueryId& id) {
    while (true) {
      auto status = api_client().send(query::GetQueryStatusRequest{id});
      if (!status.ok()) std::abort();
      if (status->status.state == query::ServerQueryState::Completed) {
        return status->status.tickets;
      }
      std::this_thread::sleep_for(1ms);
    }
  }

  std::string new_file() {
    files_.push_back("/tmp/exec_bench_" + std::to_string(getpid()) + "_" +
                     std::to_string(files_.size()));
    return files_.back();
  }

  // The curl options of one signed data request; its body goes to a file.
  std::string request_config(const query::QueryId& id, const query::Ticket& ticket,
                             int offset) {
    data::GetDataRequest request{id, ticket.ticket_id, static_cast<uint64_t>(offset), 5s};
    const auto serialized = request.serialize();
    const auto body = serialized.body.bytes();
    const std::string file = new_file();
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(body.data()),
               static_cast<std::streamsize>(body.size()));
    const std::string hash = client::http::payload_hash(body);
    const auto signature = client::http::sign(
        {"POST", "/", "verodo-data=", hash}, std::chrono::system_clock::now(), kAccessKey,
        std::string("AWS4") + kSecretKey);
    std::string config = "silent\nshow-error\nfail\nhttp1.1\noutput = \"/dev/null\"\n";
    for (const std::string& header : {
             "Authorization: " + signature.authorization,
             std::string("Host: host"),
             std::string("tabular-api-version-id: 1"),
             std::string("tabular-client-name: DivodiRiduDuzodo-") + kDriverVersion,
             "x-amz-content-sha256: " + hash,
             "x-amz-date: " + signature.amz_date,
             std::string("Content-Type: application/octet-stream"),
             std::string("Expect:"),
         }) {
      config += "header = \"" + header + "\"\n";
    }
    config += "data-binary = \"@" + file + "\"\n";
    config += "url = \"http://" + ticket.endpoint + ":" +
              std::to_string(emulator().port()) + "/?verodo-data=\"\n";
    return config;
  }

  std::vector<std::string> files_;
  std::string command_;
};

// User plus system CPU seconds of this process (all threads), or of the waited-for
// child processes (with their own waited-for children).
double cpu_seconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Wall-clock and CPU seconds of a stretch of work.
struct Cost {
  double wall = 0;
  double cpu = 0;
};

template <class Work>
bool measure(int who, Cost& total, Work&& work) {
  const double cpu_before = cpu_seconds(who);
  const auto start = std::chrono::steady_clock::now();
  const bool ok = work();
  total.wall +=
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  total.cpu += cpu_seconds(who) - cpu_before;
  return ok;
}

void BM_StreamVersusCurl(benchmark::State& state) {
  const int64_t mib = state.range(0);
  const double gib = static_cast<double>(mib) / 1024;
  Cost reader;
  Cost curl;
  // The emulator's start and its first queries (JIT warm-up, the SQL engine's
  // start) are no part of either side's rate.
  stream_all(kWarmUpMiB);
  if (!RawDownload(kWarmUpMiB).run()) state.SkipWithError("curl failed");
  for (auto _ : state) {
    measure(RUSAGE_SELF, reader, [&] {
      benchmark::DoNotOptimize(stream_all(mib));
      return true;
    });

    state.PauseTiming();
    RawDownload download(mib);  // query start and signing are not measured
    if (!measure(RUSAGE_CHILDREN, curl, [&] { return download.run(); })) {
      state.SkipWithError("curl failed");
      break;
    }
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["reader_gib_s"] = gib * n / reader.wall;
  state.counters["curl_gib_s"] = gib * n / curl.wall;
  state.counters["ratio"] = curl.wall / reader.wall;
  state.counters["reader_cpu_s_gib"] = reader.cpu / (gib * n);
  state.counters["curl_cpu_s_gib"] = curl.cpu / (gib * n);
  state.counters["cpu_ratio"] = reader.cpu / curl.cpu;
}
BENCHMARK(BM_StreamVersusCurl)
    ->Arg(4096)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Peak resident memory of this process while a result streams.
int64_t resident_peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}

void BM_StreamPeakMemory(benchmark::State& state) {
  int64_t peak_kib = 0;
  for (auto _ : state) {
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the current size
    benchmark::DoNotOptimize(stream_all(state.range(0)));
    peak_kib = std::max(peak_kib, resident_peak_kib());
  }
  state.counters["peak_rss_mib"] = static_cast<double>(peak_kib) / 1024;
}
BENCHMARK(BM_StreamPeakMemory)
    ->Arg(512)
    ->Arg(8192)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
