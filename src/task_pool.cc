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
  Shared(std::string thread_name, Limits limits, std::chrono::nanoseconds linger)
      : thread_name(std::move(thread_name)),
        limits{std::max<size_t>(limits.threads, 1), limits.queued},
        linger(linger) {}

  const std::string thread_name;
  const Limits limits;
  const std::chrono::nanoseconds linger;

  std::mutex mutex;
  std::condition_variable work_or_stop;
  std::deque<std::function<void()>> tasks;  // guarded by mutex
  // Threads started and not yet past their last task.
  size_t workers = 0;     // guarded by mutex
  size_t starting = 0;    // workers not yet looking for a task; guarded by mutex
  size_t idle = 0;        // workers waiting for a task; guarded by mutex
  bool stopping = false;  // guarded by mutex
  std::vector<named_thread::NamedThread> threads;  // guarded by mutex

  // A worker's body: tasks until none comes for `linger` (or the pool stops and
  // none is left).
  void work() {
    std::unique_lock lock(mutex);
    --starting;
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
      if (stopping) break;
      ++idle;
      const bool woken =
          work_or_stop.wait_for(lock, linger, [&] { return !tasks.empty() || stopping; });
      --idle;
      if (!woken) break;
    }
    --workers;
  }

  // Whether the tasks in the queue, and one more, all have a worker about to
  // take them (an idle one woken, or one just started). With mutex held.
  bool one_more_is_taken() const { return tasks.size() < idle + starting; }
  // The tasks that no worker is about to take. With mutex held.
  size_t waiting() const {
    return tasks.size() > idle + starting ? tasks.size() - idle - starting : 0;
  }

  // Starts a worker; false when the platform refuses. With mutex held.
  bool start_worker(const std::shared_ptr<Shared>& self) {
    auto spawned =
        named_thread::NamedThread::spawn(thread_name, [self] { self->work(); });
    if (!spawned.ok()) {
      LOGGING_WARN(kTarget, "Failed to start a thread",
                   logging::text_field("name", thread_name),
                   logging::text_field("err", spawned.error().message));
      return false;
    }
    threads.push_back(std::move(*spawned));
    ++workers;
    ++starting;
    return true;
  }

  // Joins the workers that have ended; an ended thread's join returns at once.
  // With mutex held.
  void join_ended() {
    std::erase_if(threads, [](named_thread::NamedThread& thread) {
      if (!thread.wait_until_ended(std::chrono::nanoseconds::zero())) return false;
      (void)thread.join();
      return true;
    });
  }
};

TaskPool::TaskPool(std::string thread_name, Limits limits,
                   std::chrono::nanoseconds linger, std::chrono::nanoseconds wait_limit)
    : shared_(std::make_shared<Shared>(std::move(thread_name), limits, linger)),
      wait_limit_(wait_limit) {}

Submitted TaskPool::submit(std::function<void()> task) {
  Shared& s = *shared_;
  std::lock_guard lock(s.mutex);
  if (s.stopping) return Submitted::Stopped;
  s.join_ended();
  bool taken = s.one_more_is_taken();
  if (!taken && s.workers < s.limits.threads) {
    taken = s.start_worker(shared_);
    // Without a worker nothing would ever take a queued task.
    if (!taken && s.workers == 0) return Submitted::NoThread;
  }
  if (!taken && s.waiting() >= s.limits.queued) return Submitted::Full;
  s.tasks.push_back(std::move(task));
  s.work_or_stop.notify_one();
  return taken ? Submitted::Taken : Submitted::Queued;
}

void TaskPool::stop(Clock::time_point deadline) {
  std::vector<named_thread::NamedThread> threads;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    threads = std::move(shared_->threads);
  }
  shared_->work_or_stop.notify_all();
  for (auto& thread : threads) {
    // The pool may go with the last task of one of its own threads.
    if (thread.is_calling_thread()) continue;
    const auto left = std::max(deadline - Clock::now(), Clock::duration::zero());
    if (thread.wait_until_ended(left)) {
      (void)thread.join();
    } else {
      LOGGING_WARN(kTarget, "A task did not end in time; it is left to end on its own",
                   logging::text_field("name", thread.name()));
    }
  }
}

TaskPool::~TaskPool() { stop(Clock::now() + wait_limit_); }

}  // namespace task_pool
