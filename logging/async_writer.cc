/*
 * Producers append lines under one mutex, while the background thread swaps out the whole queue
 * and calls the sink without holding the lock. The counts of accepted and written lines let flush
 * wait for a point in the stream rather than for an empty queue.
 */
#include "logging/async_writer.h"

#include <pthread.h>

#include "logging/log.h"

namespace logging {

AsyncWriter::AsyncWriter(Sink sink, size_t capacity, std::string thread_name)
    : sink_(std::move(sink)), capacity_(capacity) {
  thread_ = std::thread([this, name = std::move(thread_name)] { run(name); });
}

AsyncWriter::~AsyncWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_one();
  thread_.join();
}

bool AsyncWriter::try_push(std::string line) {
  bool was_empty;
  {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= capacity_) {
      ++dropped_;
      return false;
    }
    was_empty = queue_.empty();
    queue_.push_back(std::move(line));
    ++queued_;
  }
  // The thread waits only for an empty queue to fill, so only the first line of a
  // batch needs to wake it.
  if (was_empty) work_ready_.notify_one();
  return true;
}

bool AsyncWriter::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Lines pushed after this point are not waited for, so a steady stream of producers cannot keep
  // flush waiting past its target.
  const uint64_t target = queued_;
  return written_.wait_for(lock, timeout, [&] { return written_count_ >= target; });
}

uint64_t AsyncWriter::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void AsyncWriter::run(const std::string& thread_name) {
  set_thread_name(thread_name);
  ::pthread_setname_np(::pthread_self(), thread_name.substr(0, 15).c_str());
  std::deque<std::string> batch;
  std::unique_lock lock(mutex_);
  while (true) {
    work_ready_.wait(lock, [&] { return !queue_.empty() || stopping_; });
    if (queue_.empty()) return;  // stopping, and everything is written
    // Takes the whole backlog at once and leaves an empty deque behind, so producers keep pushing
    // while the sink runs.
    batch.swap(queue_);
    lock.unlock();
    for (const auto& line : batch) sink_(line);
    const size_t count = batch.size();
    batch.clear();
    lock.lock();
    written_count_ += count;
    written_.notify_all();
  }
}

}  // namespace logging
