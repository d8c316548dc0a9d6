// Threads that run blocking tasks (a request) for callers who must not be held
// up by them: a task goes to an idle thread, or to a new one when none is idle,
// and a thread idle for a while ends. Safe to use from several threads at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace task_pool {

class TaskPool {
 public:
  // Threads are named `thread_name` and end after `linger` without a task.
  // Destroying the pool waits at most `wait_limit` for the tasks still running,
  // then leaves them to end on their own.
  TaskPool(std::string thread_name, std::chrono::nanoseconds linger,
           std::chrono::nanoseconds wait_limit);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // False when the task found no idle thread and none could be started.
  bool submit(std::function<void()> task);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  const std::string thread_name_;
  const std::chrono::nanoseconds linger_;
  const std::chrono::nanoseconds wait_limit_;
};

}  // namespace task_pool
