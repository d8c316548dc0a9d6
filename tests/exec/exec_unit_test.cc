// The query-execution building blocks without a server: channels, named threads,
// the fetcher's byte stream over scripted chunks and the parallel reader's end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <thread>

#include "columnar/builder.h"
#include "columnar/ipc/writer.h"
#include "protocol/src/http.h"
#include "src/channel.h"
#include "src/named_thread.h"
#include "src/stream_assembler.h"
#include "src/work_queue.h"
#include "tests/support/process_counts.h"

namespace {

using namespace std::chrono_literals;
using protocol::messages::query::FinishQueryReason;
using query_state::SharedQueryState;

// ---- channels ----

TEST(Channel, BoundedSendWaitsForRoomAndFailsOnceTheReceiverIsGone) {
  // A capacity-1 channel: `send` returns an empty optional when the item is queued and gives the
  // item back when it cannot be delivered, so `EXPECT_FALSE` here means 1 took the only slot.
  auto [sender, receiver] = channel::bounded<int>(1);
  EXPECT_FALSE(sender.send(1));
  std::atomic<bool> second_sent{false};
  // The producer sends through its own copy of the sender, so the test's `sender` stays alive and
  // the only way the send of 3 can end is the receiver going away.
  std::thread producer([&, s = sender]() mutable {
    EXPECT_FALSE(s.send(2));
    second_sent = true;
    // Blocks on the full slot until the receiver goes, then comes back unsent.
    EXPECT_EQ(s.send(3), std::optional<int>(3));
  });
  // With 1 still in the slot, the send of 2 must still be blocked after this pause, so
  // `second_sent` stays false.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(second_sent);
  // Taking 1 frees the slot, which lets the producer's send of 2 finish and set `second_sent`.
  EXPECT_EQ(receiver.recv(), 1);
  while (!second_sent) std::this_thread::yield();
  // 2 now fills the slot, so the send of 3 waits until the receiver goes.
  std::this_thread::sleep_for(20ms);
  { auto gone = std::move(receiver); }
  // Joining only after the receiver is dropped checks that the blocked send of 3 wakes and returns
  // its item instead of hanging.
  producer.join();
}

TEST(Channel, ReceiveReportsTimeoutAndDisconnection) {
  auto [sender, receiver] = channel::unbounded<int>();
  std::optional<int> item;
  // `recv_timeout` reports its outcome as a status and fills `item` only on `Item`; an empty
  // channel with a live sender gives `TimedOut`.
  EXPECT_EQ(receiver.recv_timeout(item, 1ms), channel::RecvStatus::TimedOut);
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(sender.send(i));
  { auto gone = std::move(sender); }
  // Items sent before the last sender went are still delivered.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(receiver.recv(), i);
  // Once the queue is drained and no sender remains, the status is `Disconnected` rather than
  // `TimedOut`, and plain `recv` signals the same state with `nullopt`.
  EXPECT_EQ(receiver.recv_timeout(item, 1s), channel::RecvStatus::Disconnected);
  EXPECT_EQ(receiver.recv(), std::nullopt);
}

// ---- named threads ----

TEST(NamedThread, NamesAreCutForTheOsAndFaultsAreReportedByJoin) {
  // Written inside the spawned thread and read only after `join`, so the join orders the write
  // before the check.
  std::string os_name;
  auto t = named_thread::NamedThread::spawn(
      "fetcher-thread-0", [&] { os_name = named_thread::current_os_thread_name(); });
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->name(), "fetcher-thread-0");
  EXPECT_TRUE(t->join().ok());
  // The full name is kept on the handle, but the OS name is cut to 15 characters:
  // "fetcher-thread-0" has 16, so its final "0" is lost.
  EXPECT_EQ(os_name, "fetcher-thread-");

  auto faulty = named_thread::NamedThread::spawn(
      "keepalive-thread", [] { throw std::runtime_error("boom"); });
  ASSERT_TRUE(faulty.ok());
  // The exception thrown in the thread does not escape it; `join` returns an error whose payload
  // is the exception's message.
  auto joined = faulty->join();
  ASSERT_FALSE(joined.ok());
  EXPECT_EQ(joined.error().payload, "boom");

  // The test hook makes spawning fail for names with this prefix, while "other" below is
  // unaffected.
  named_thread::testing::fail_spawns_starting_with("fetcher");
  EXPECT_FALSE(named_thread::NamedThread::spawn("fetcher-thread-1", [] {}).ok());
  EXPECT_TRUE(named_thread::NamedThread::spawn("other", [] {}).ok());
  named_thread::testing::fail_spawns_starting_with("");
}

// ---- released threads ----

// Ended threads are joined while the collector lives, by its reaper or by the
// next adoption, and a thread still running is kept; an idle reaper ends, and
// destroying the collector never waits for a reaper's pause.
TEST(ReleasedThreads, EndedThreadsAreJoinedWhileRunningOnesAreKept) {
  // Two ways ended threads get joined. With a 20ms reap interval the reaper does it. With a 1h
  // interval the reaper cannot run within the test, so each poll adopts an empty list and that
  // adoption does the joining.
  struct Case {
    const char* joined_by;
    std::chrono::milliseconds reap_interval;
    bool adopt_again;
  };
  for (const Case& c : {Case{"reaper", 20ms, false}, Case{"adoption", 1h, true}}) {
    SCOPED_TRACE(c.joined_by);
    auto released = std::make_unique<named_thread::ReleasedThreads>(10s, c.reap_interval);
    std::atomic<bool> go{false};
    std::vector<named_thread::NamedThread> threads;
    // Dereferencing the spawn result assumes spawning succeeds; the hook from the previous test
    // was reset there.
    threads.push_back(*named_thread::NamedThread::spawn("ends-at-once", [] {}));
    threads.push_back(*named_thread::NamedThread::spawn("runs-until-go", [&] {
      while (!go) std::this_thread::sleep_for(1ms);
    }));
    released->adopt(std::move(threads));
    // Polls until the count of unjoined threads reaches `n`; in the adoption case every poll first
    // calls `adopt({})`, which is what triggers the join.
    auto unjoined_becomes = [&](size_t n) {
      return test_support::eventually([&] {
        if (c.adopt_again) released->adopt({});
        return released->unjoined() == n;
      });
    };
    // "ends-at-once" is joined, while "runs-until-go" is still looping, so one thread stays
    // unjoined.
    EXPECT_TRUE(unjoined_becomes(1));
    // Waiting longer does not change the count, so a thread that is still running is kept rather
    // than joined or dropped.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(released->unjoined(), 1u);
    // The running thread and the reaper.
    const size_t without_both = test_support::thread_count() - 2;
    go = true;
    EXPECT_TRUE(unjoined_becomes(0));
    // Only in the reaper case: after everything is joined the idle reaper ends, so the process
    // count falls by both threads.
    if (!c.adopt_again) {
      EXPECT_LE(test_support::settled_thread_count(without_both), without_both);
    }

    // Timed against 1s even though the interval can be 1h, so destroying the collector must not
    // wait out a reaper's pause.
    const auto start = std::chrono::steady_clock::now();
    released.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  }
}

// ---- work queue ----

TEST(WorkQueue, ErrorTexts) {
  using work_queue::Error;
  EXPECT_EQ(Error::send().to_string(),
            "Failed sending work to queue. (sending on a disconnected channel)");
  EXPECT_EQ(Error::query_stopped("Query canceled: Query canceled by user").to_string(),
            "Query stopped prematurely: Query canceled: Query canceled by user");
  EXPECT_EQ(Error::offset_changed_without_batches().to_string(),
            "Internal Error: Failed getting data. err_code: 10001");
  // `to_io_error` carries the same message text that `to_string` gives.
  EXPECT_EQ(Error::offset_unchanged_with_batches().to_io_error().message,
            "Internal Error: Failed getting data. err_code: 10002");
}

TEST(WorkQueue, RequeueRunsOnceHoweverOftenTheExhaustedChunkIsRead) {
  auto [sender, receiver] = channel::unbounded<work_queue::TicketWork>();
  client::zerv::ClientSettings settings;
  settings.endpoint = "http://127.0.0.1:1";
  // The client is only stored in the ticket that gets requeued.
  auto client = *client::zerv::Client::create(settings);
  // Offset 7 lets the requeued ticket be recognised on the channel below.
  work_queue::TicketWork requeued{work_queue::TicketId(), 7, client};
  work_queue::ChunkWithPostReadOperation chunk(
      std::make_unique<protocol::http::MemoryInputStream>(std::vector<uint8_t>{1, 2}),
      work_queue::ChunkWithPostReadOperation::Requeue{sender, requeued});
  uint8_t buffer[8];
  // The first read returns both bytes. The next three each return 0, and only the first of them
  // should requeue.
  EXPECT_EQ(*chunk.read_some(buffer, 8), 2u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(*chunk.read_some(buffer, 8), 0u);
  std::optional<work_queue::TicketWork> work;
  // A 0ms timeout still finds the ticket, so the requeue happened during the read itself, not on
  // some later thread.
  ASSERT_EQ(receiver.recv_timeout(work, 0ms), channel::RecvStatus::Item);
  EXPECT_EQ(work->offset, 7u);
  // No second ticket arrives, so the repeated empty reads did not requeue again.
  EXPECT_EQ(receiver.recv_timeout(work, 0ms), channel::RecvStatus::TimedOut);
}

TEST(WorkQueue, IdleProviderFollowsTheQueryState) {
  SharedQueryState state({1, 2});
  auto [enqueuer, provider] = work_queue::new_query_work_queue(state);
  // No chunks are queued and tickets are still outstanding, so the provider answers `NotReady`
  // rather than ending.
  EXPECT_TRUE(
      std::holds_alternative<work_queue::NotReady>(*provider.get_pending_chunk()));
  // Once all tickets are received, the same empty queue means `NoMoreChunks`.
  ASSERT_TRUE(state.all_tickets_received().ok());
  EXPECT_TRUE(
      std::holds_alternative<work_queue::NoMoreChunks>(*provider.get_pending_chunk()));
  // After a cancel, the provider returns an error carrying the cancel reason instead of a
  // pending-chunk state.
  ASSERT_TRUE(state.canceled_by_user().ok());
  EXPECT_EQ(provider.get_pending_chunk().error().to_string(),
            "Query stopped prematurely: Query canceled: Query canceled by user");
}

// ---- byte stream and fetcher over scripted chunks ----

columnar::SchemaPtr int_schema() {
  return std::make_shared<columnar::Schema>(std::vector<columnar::FieldPtr>{
      std::make_shared<columnar::Field>("x", columnar::int64())});
}

columnar::RecordBatch batch_of(std::vector<int64_t> values) {
  columnar::Int64Builder builder;
  EXPECT_TRUE(builder.append_values(values).ok());
  return *columnar::RecordBatch::make(int_schema(), {*builder.finish()});
}

// Serialises one single-column batch as an IPC record-batch message, without a schema message.
std::vector<uint8_t> message_of(std::vector<int64_t> values) {
  std::vector<uint8_t> out;
  EXPECT_TRUE(
      columnar::ipc::append_record_batch_message(batch_of(std::move(values)), out).ok());
  return out;
}

// Takes `a` by value and appends `b`, so chains such as `m1 + m2 + kEndMarker` build one chunk
// body left to right.
std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Appended to a chunk's messages in the tests below; any bytes after it in the same chunk are an
// error.
const std::vector<uint8_t> kEndMarker = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};

// A body whose connection breaks after its bytes: an UnexpectedEof error where
// the end of data should be (which an IPC reader takes for a clean end).
class CutBody final : public util::InputStream {
 public:
  explicit CutBody(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  // The first time the wrapped bytes run out, this returns `UnexpectedEof` instead of 0. Later
  // reads return the inner stream's own result, which is 0 once the bytes are exhausted.
  util::Result<size_t, util::IoError> read_some(uint8_t* dst, size_t capacity) override {
    auto got = bytes_.read_some(dst, capacity);
    if (got.ok() && *got == 0 && !reported_) {
      reported_ = true;  // reported once, as some byte streams do
      return util::Err{
          util::IoError{util::IoError::Kind::UnexpectedEof, "connection cut"}};
    }
    return got;
  }

 private:
  protocol::http::MemoryInputStream bytes_;
  bool reported_ = false;
};

// Hands out the given chunks, with a NotReady between any two, then NoMoreChunks.
// The chunk at index `cut` (if any) breaks off after its bytes.
class ScriptedChunks final : public work_queue::ChunkSource {
 public:
  explicit ScriptedChunks(std::vector<std::vector<uint8_t>> chunks,
                          std::optional<size_t> cut = std::nullopt)
      : chunks_(chunks.begin(), chunks.end()), cut_(cut) {}
  util::Result<work_queue::PendingChunk, work_queue::Error> get_pending_chunk() override {
    // `ready_` flips on every call, starting from true. With two chunks, calls 1 through 5 give
    // chunk 0, `NotReady`, chunk 1, `NotReady`, `NoMoreChunks`.
    if ((ready_ = !ready_)) return work_queue::PendingChunk{work_queue::NotReady{}};
    if (chunks_.empty()) return work_queue::PendingChunk{work_queue::NoMoreChunks{}};
    auto bytes = std::move(chunks_.front());
    chunks_.pop_front();
    std::unique_ptr<util::InputStream> body;
    // `taken_` is this chunk's index before the increment; an empty `cut_` equals no index, so
    // then every body is a plain memory stream.
    if (cut_ == taken_++) {
      body = std::make_unique<CutBody>(std::move(bytes));
    } else {
      body = std::make_unique<protocol::http::MemoryInputStream>(std::move(bytes));
    }
    return work_queue::PendingChunk{work_queue::Chunk{std::move(body)}};
  }

 private:
  std::deque<std::vector<uint8_t>> chunks_;
  std::optional<size_t> cut_;
  size_t taken_ = 0;
  bool ready_ = true;
};

// Runs one fetcher over `chunks` and returns what it sent: the first values of
// its batches, then "error: ..." if it failed.
std::vector<std::string> run_fetcher(std::vector<std::vector<uint8_t>> chunks,
                                     const SharedQueryState& state,
                                     std::optional<size_t> cut = std::nullopt) {
  // Capacity 1 makes the fetcher wait on each batch until the loop below takes it.
  auto [sender, receiver] = channel::bounded<stream_assembler::BatchOrError>(1);
  // The schema message is passed separately because the scripted chunks hold only record-batch
  // messages and markers.
  auto bytes = std::make_unique<stream_assembler::ByteStreamReader>(
      std::make_unique<ScriptedChunks>(std::move(chunks), cut),
      *columnar::ipc::write_schema_message(*int_schema()), state);
  auto worker =
      stream_assembler::StreamProcessingWorker::open(std::move(bytes), sender, state);
  EXPECT_TRUE(worker.ok());
  { auto only_the_worker_sends = std::move(sender); }
  std::thread fetcher([w = std::move(*worker)] { w->run(); });
  std::vector<std::string> got;
  while (auto item = receiver.recv()) {
    // Each batch is recorded by the first value of its only column, so `{"1","2"}` means two
    // batches in that order.
    got.push_back(item->ok() ? std::to_string((*item)->column(0)->value<int64_t>(0))
                             : "error: " + item->error().message);
  }
  fetcher.join();
  return got;
}

TEST(StreamAssembler, EmptyChunksAndEndMarkersEndOnlyTheirChunk) {
  // A stream ending early here would lose the rows of the later chunks and let
  // the query end as if complete.
  SharedQueryState state({1, 2});
  const std::vector<std::string> all = {"1", "2", "3", "4"};
  // Traced: an empty chunk, then 1, then an empty chunk, then 2 and 3 with a marker, then a marker
  // alone, then 4 with a marker. All four values arrive, so no empty chunk or marker ended the
  // whole stream.
  EXPECT_EQ(run_fetcher({{},
                         message_of({1}),
                         {},
                         message_of({2}) + message_of({3}) + kEndMarker,
                         kEndMarker,
                         message_of({4}) + kEndMarker},
                        state),
            all);
  // Four zero bytes are the older form of the marker.
  EXPECT_EQ(run_fetcher({message_of({1}) + std::vector<uint8_t>(4, 0),
                         message_of({2}) + message_of({3}), message_of({4})},
                        state),
            all);
}

TEST(StreamAssembler, BytesAfterAnEndMarkerAreAnErrorNotSilentlyDropped) {
  SharedQueryState state({1, 2});
  // After the marker the chunk still holds the full message for 2, and the error reports exactly
  // that many bytes.
  auto got = run_fetcher({message_of({1}) + kEndMarker + message_of({2})}, state);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "1");
  EXPECT_EQ(got[1], "error: Data chunk holds " + std::to_string(message_of({2}).size()) +
                        " bytes after an end-of-stream marker");
}

TEST(StreamAssembler, ABodyCutAtAMessageBoundaryIsAnErrorNotAnEnd) {
  SharedQueryState state({1, 2});
  // `cut=0` makes chunk 0 end with `UnexpectedEof` after its message. Batch 1 still arrives, then
  // the error, and chunk 1's batch is never sent.
  auto got = run_fetcher({message_of({1}), message_of({2})}, state, /*cut=*/0);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "1");
  EXPECT_EQ(got[1], "error: connection cut");
}

TEST(StreamAssembler, FetcherStopsAtTheNextChunkOnceTheQueryEnded) {
  SharedQueryState state({1, 2});
  ASSERT_TRUE(state.canceled_by_user().ok());
  // The chunk holds a batch, yet only the error is sent: the fetcher checks the query state before
  // reading the chunk.
  auto got = run_fetcher({message_of({1})}, state);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0],
            "error: Query stopped before end of stream: Query canceled: Query canceled "
            "by user");
}

// ---- the parallel reader's end ----

stream_assembler::ParallelRecordBatchReader reader_over_finished_fetchers(
    const SharedQueryState& state) {
  // Each thread holds a copy of the sender and ends at once. The local sender goes out of scope on
  // return, so the reader's channel disconnects once the threads have ended.
  auto [sender, receiver] = channel::bounded<stream_assembler::BatchOrError>(1);
  std::vector<named_thread::NamedThread> workers;
  for (int i = 0; i < 3; ++i) {
    workers.push_back(*named_thread::NamedThread::spawn(
        "fetcher-thread-" + std::to_string(i), [s = sender] {}));
  }
  return stream_assembler::ParallelRecordBatchReader(std::move(receiver),
                                                     std::move(workers), state);
}

TEST(ParallelReader, AllFetchersEndingBeforeAllTicketsFailsTheQuery) {
  SharedQueryState state({1, 2});
  auto reader = reader_over_finished_fetchers(state);
  // The channel ended while tickets were still outstanding, so `next` fails and records
  // `InvalidServerResponse` as the finish reason.
  auto first = reader.next();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(
      first.error().message,
      "Stream error: Result stream ended before the server reported all result tickets");
  EXPECT_EQ(state.finish_result_on_drop_stream().value(),
            FinishQueryReason::InvalidServerResponse);
  // After that error the reader reports end of stream (ok, no batch) rather than repeating the
  // error.
  auto second = reader.next();
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second->has_value());
}

TEST(ParallelReader, NormalEndFinishesTheQueryAndCancelReportsCancelled) {
  SharedQueryState finished({1, 2});
  // With all tickets received, the same disconnected channel is a normal end, recorded as
  // `StreamEnded`.
  ASSERT_TRUE(finished.all_tickets_received().ok());
  auto reader = reader_over_finished_fetchers(finished);
  auto end = reader.next();
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end->has_value());
  EXPECT_EQ(finished.finish_result_on_drop_stream().value(),
            FinishQueryReason::StreamEnded);

  SharedQueryState canceled({1, 2});
  ASSERT_TRUE(canceled.canceled_by_user().ok());
  auto canceled_reader = reader_over_finished_fetchers(canceled);
  auto error = canceled_reader.next();
  ASSERT_FALSE(error.ok());
  // A cancelled query surfaces as a `Cancelled` error holding the cancel reason, and the next call
  // reports end of stream.
  EXPECT_EQ(error.error().code, columnar::Error::Code::Cancelled);
  EXPECT_EQ(error.error().message, "Query canceled by user");
  EXPECT_FALSE(canceled_reader.next()->has_value());
}

}  // namespace
