// Throughput of the server client against the emulator on loopback:
//  - small signed requests per second on one and on eight threads, next to the
//    cost of signing alone (goal: signing and set-up under 5% of a round trip);
//  - upload of 5 MiB row-insertion bodies next to a raw upload of the same bytes
//    by curl's command-line tool in the same run (goal: at least 90% of its rate).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "protocol/src/messages/handshake.h"
#include "protocol/src/messages/ingest.h"
#include "src/client/http/signing.h"
#include "src/client/zerv/client.h"
#include "tests/support/emulator.h"

namespace {

using namespace std::chrono_literals;

constexpr size_t kUploadBytes = 5 * 1024 * 1024;
constexpr int kRawUploadsPerRun = 10;

test_support::Emulator& emulator() {
  static test_support::Emulator* emu = new test_support::Emulator();
  return *emu;
}

const client::zerv::Client& api_client() {
  static const client::zerv::Client client = [] {
    client::zerv::ClientSettings settings;
    settings.auth = client::http::Auth{{"test-access-key"}, {"test-secret-key"}};
    settings.endpoint = emulator().endpoint();
    settings.driver_version = "0.0.32";
    return std::move(client::zerv::Client::create(settings)).value();
  }();
  return client;
}

void BM_SignOnly(benchmark::State& state) {
  const std::string hash(client::http::kEmptyPayloadHash);
  const auto now = std::chrono::system_clock::now();
  for (auto _ : state) {
    auto sig = client::http::sign({"GET", "/", "transaction=", hash}, now,
                                  "test-access-key", "AWS4test-secret-key");
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_SignOnly);

// One version probe: a GET with a header reply and no body.
void BM_SmallSignedRequest(benchmark::State& state) {
  const auto& client = api_client();
  for (auto _ : state) {
    auto reply = client.send(protocol::messages::handshake::GetVersionRequest{});
    if (!reply.ok()) state.SkipWithError(reply.error().to_string().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SmallSignedRequest)->Threads(1)->Threads(8)->UseRealTime();

void BM_UploadInsertRows(benchmark::State& state) {
  const auto& client = api_client();
  protocol::messages::ingest::InsertRowsRequest request;
  request.table = {"bkt/s", "t"};
  request.payload.assign(kUploadBytes, 0x5a);
  for (auto _ : state) {
    // The body is not a valid IPC stream, so the server refuses it once it has
    // received all of it: the upload is what is measured.
    auto result = client.insert_rows(request);
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kUploadBytes));
}
BENCHMARK(BM_UploadInsertRows)->UseRealTime()->Unit(benchmark::kMillisecond);

// The body hash that every signed upload must compute before it can send its
// headers: the part of an upload that a raw, unsigned upload does not pay.
void BM_PayloadHash(benchmark::State& state) {
  const std::vector<uint8_t> payload(kUploadBytes, 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(client::http::payload_hash(payload));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kUploadBytes));
}
BENCHMARK(BM_PayloadHash)->Unit(benchmark::kMillisecond);

// The same bytes sent by curl's command-line tool, several uploads per process so
// that starting the process weighs little.
void BM_RawCurlUpload(benchmark::State& state) {
  const std::string file = "/tmp/client_bench_upload.bin";
  std::ofstream(file, std::ios::binary) << std::string(kUploadBytes, '\x5a');
  std::string command =
      "curl -s -o /dev/null --http1.1 -H 'Expect:' -H "
      "'Content-Type: application/octet-stream'";
  for (int i = 0; i < kRawUploadsPerRun; ++i) {
    if (i > 0) command += " --next -s -o /dev/null --http1.1 -H 'Expect:'";
    command +=
        " --data-binary @" + file + " '" + emulator().endpoint() + "/bkt/s/t?rows='";
  }
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * kRawUploadsPerRun * kUploadBytes));
  std::remove(file.c_str());
}
BENCHMARK(BM_RawCurlUpload)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
