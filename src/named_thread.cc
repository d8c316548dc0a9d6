#include "src/named_thread.h"

#include <pthread.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>

#include "logging/log.h"

namespace named_thread {
namespace {

constexpr size_t kOsNameLimit = 15;

std::mutex g_fail_mutex;
std::string g_fail_prefix;  // guarded by g_fail_mutex; empty: spawns succeed

bool spawn_should_fail(std::string_view name) {
  std::lock_guard lock(g_fail_mutex);
  return !g_fail_prefix.empty() && name.substr(0, g_fail_prefix.size()) == g_fail_prefix;
}

std::string describe(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

util::Result<NamedThread, util::IoError> NamedThread::spawn(std::string name,
                                                            std::function<void()> body) {
  if (spawn_should_fail(name)) {
    return util::Err{util::IoError{util::IoError::Kind::Other, std::strerror(EAGAIN)}};
  }
  NamedThread t;
  t.name_ = std::move(name);
  t.outcome_ = std::make_shared<Outcome>();
  try {
    t.thread_ = std::thread(
        [name = t.name_, outcome = t.outcome_, body = std::move(body)]() mutable {
          pthread_setname_np(pthread_self(), name.substr(0, kOsNameLimit).c_str());
          logging::set_thread_name(name);
          try {
            body();
          } catch (...) {
            outcome->faulted = true;
            outcome->payload = describe(std::current_exception());
          }
          // Whatever the body captured goes now, on this thread, not at join.
          body = nullptr;
        });
  } catch (const std::system_error& e) {
    return util::Err{util::IoError{util::IoError::Kind::Other, e.what()}};
  }
  return t;
}

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
  if (this != &other) {
    release();
    name_ = std::move(other.name_);
    thread_ = std::move(other.thread_);
    outcome_ = std::move(other.outcome_);
  }
  return *this;
}

util::Result<void, Fault> NamedThread::join() {
  if (!thread_.joinable()) return {};
  thread_.join();
  if (outcome_->faulted) return util::Err{Fault{outcome_->payload}};
  return {};
}

void NamedThread::release() {
  if (thread_.joinable()) thread_.detach();
}

std::string current_os_thread_name() {
  char buffer[32] = {};
  pthread_getname_np(pthread_self(), buffer, sizeof buffer);
  return buffer;
}

namespace testing {
void fail_spawns_starting_with(std::string prefix) {
  std::lock_guard lock(g_fail_mutex);
  g_fail_prefix = std::move(prefix);
}
}  // namespace testing

}  // namespace named_thread
