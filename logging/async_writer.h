// A bounded, lossy queue of log lines in front of a slow sink (the log file),
// served by one background thread. Pushing never waits for the sink: when the
// queue is full the line is dropped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace logging {

class AsyncWriter {
 public:
  using Sink = std::function<void(std::string_view line)>;

  static constexpr size_t kDefaultCapacity = 128000;

  // Starts the writer thread, named `thread_name` in log lines and, cut to the
  // platform's limit, in the process's thread list.
  AsyncWriter(Sink sink, size_t capacity = kDefaultCapacity,
              std::string thread_name = "log-writer");
  // Writes what is queued, then stops and joins the thread.
  ~AsyncWriter();
  AsyncWriter(const AsyncWriter&) = delete;
  AsyncWriter& operator=(const AsyncWriter&) = delete;

  // Queues `line`; false when the queue was full and the line was dropped.
  bool try_push(std::string line);

  // Waits up to `timeout` until every line queued so far has reached the sink.
  bool flush(std::chrono::milliseconds timeout);

  uint64_t dropped() const;

 private:
  void run(const std::string& thread_name);

  Sink sink_;
  const size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable written_;
  std::deque<std::string> queue_;
  uint64_t queued_ = 0;         // lines accepted so far
  uint64_t written_count_ = 0;  // lines handed to the sink so far
  bool stopping_ = false;
  uint64_t dropped_ = 0;
  std::thread thread_;
};

}  // namespace logging
