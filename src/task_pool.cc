#include "src/task_pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "logging/log.h"
#include "src/named_thread.h"

namespace task_pool {

namespace {
constexpr std::string_view kTarget = LOGGING_TARGET("task_pool");
}  // namespace

struct TaskPool::Shared {
  std::mutex mutex;
  std::condition_variable work_or_stop;
  std::deque<std::function<void()>> tasks;      // guarded by mutex
  size_t idle = 0;                              // guarded by mutex
  bool stopping = false;                        // guarded by mutex
  std::vector<named_thread::NamedThread> threads;  // guarded by mutex

  // A worker's body: tasks until none comes for `linger` (or the pool stops and
  // none is left).
  void work(std::chrono::nanoseconds linger) {
    std::unique_lock lock(mutex);
    while (true) {
      if (!tasks.empty()) {
        std::function<void()> task = std::move(tasks.front());
        tasks.pop_front();
        lock.unlock();
        task();
        task = nullptr;  // what it captured goes before the next wait
        lock.lock();
        continue;
      }
      if (stopping) return;
      ++idle;
      const bool woken =
          work_or_stop.wait_for(lock, linger, [&] { return !tasks.empty() || stopping; });
      --idle;
      if (!woken) return;
    }
  }

  // Joins the workers that have ended; an ended thread's join returns at once.
  void join_ended() {
    std::erase_if(threads, [](named_thread::NamedThread& thread) {
      if (!thread.wait_until_ended(std::chrono::nanoseconds::zero())) return false;
      (void)thread.join();
      return true;
    });
  }
};

TaskPool::TaskPool(std::string thread_name, std::chrono::nanoseconds linger,
                   std::chrono::nanoseconds wait_limit)
    : shared_(std::make_shared<Shared>()),
      thread_name_(std::move(thread_name)),
      linger_(linger),
      wait_limit_(wait_limit) {}

bool TaskPool::submit(std::function<void()> task) {
  std::lock_guard lock(shared_->mutex);
  shared_->join_ended();
  shared_->tasks.push_back(std::move(task));
  if (shared_->tasks.size() <= shared_->idle) {
    shared_->work_or_stop.notify_one();
    return true;
  }
  auto spawned = named_thread::NamedThread::spawn(
      thread_name_, [shared = shared_, linger = linger_] { shared->work(linger); });
  if (!spawned.ok()) {
    LOGGING_WARN(kTarget, "Failed to start a thread", logging::text_field("name", thread_name_),
                 logging::text_field("err", spawned.error().message));
    shared_->tasks.pop_back();
    return false;
  }
  shared_->threads.push_back(std::move(*spawned));
  return true;
}

TaskPool::~TaskPool() {
  std::vector<named_thread::NamedThread> threads;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    threads = std::move(shared_->threads);
  }
  shared_->work_or_stop.notify_all();
  const auto deadline = std::chrono::steady_clock::now() + wait_limit_;
  for (auto& thread : threads) {
    // The pool may go with the last task of one of its own threads.
    if (thread.is_calling_thread()) continue;
    const auto left = std::max(deadline - std::chrono::steady_clock::now(),
                               std::chrono::steady_clock::duration::zero());
    if (thread.wait_until_ended(left)) {
      (void)thread.join();
    } else {
      LOGGING_WARN(kTarget, "A task did not end in time; it is left to end on its own",
                   logging::text_field("name", thread.name()));
    }
  }
}

}  // namespace task_pool
