// Threads that run blocking tasks (a request) for callers who must not be held
// up by them. At most a fixed number of threads run, each started when a task
// finds none idle and ending after a while without a task; tasks that find all
// of them busy wait in a queue of bounded length, and a task that finds the
// queue full is refused, so that a server that stops answering costs a bounded
// number of threads and of waiting tasks. Safe to use from several threads at
// once.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace task_pool {

struct Limits {
  size_t threads = 1;  // at least one
  size_t queued = 0;   // tasks waiting for a thread; 0: a task runs at once or never
};

// What became of a submitted task.
enum class Submitted {
  Taken,     // a thread runs it now
  Queued,    // it waits for a thread
  Full,      // refused: every thread is busy and the queue is full
  NoThread,  // refused: no thread could be started and none is left to take it
  Stopped,   // refused: the pool is stopping
};

inline bool accepted(Submitted submitted) {
  return submitted == Submitted::Taken || submitted == Submitted::Queued;
}

class TaskPool {
 public:
  using Clock = std::chrono::steady_clock;

  // Threads are named `thread_name` and end after `linger` without a task.
  // Destroying the pool stops it, waiting at most `wait_limit`.
  TaskPool(std::string thread_name, Limits limits, std::chrono::nanoseconds linger,
           std::chrono::nanoseconds wait_limit);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  Submitted submit(std::function<void()> task);

  // Refuses later tasks; the queued ones still run. Waits until `deadline` for
  // the threads to end, then lets those still running end on their own (the
  // library stays loaded for them, see the link options). Later calls do
  // nothing.
  void stop(Clock::time_point deadline);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  const std::chrono::nanoseconds wait_limit_;
};

}  // namespace task_pool
