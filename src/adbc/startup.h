// Once-per-process start-up of the facilities the driver needs before its first
// database: the log, then the TLS crypto library.
#pragma once

#include <functional>
#include <mutex>

#include "src/adbc/error.h"

namespace adbc::driver {

// A process-wide cell that becomes complete when its step succeeds. Threads
// that reach it while the step runs wait for it; a failed step leaves the cell
// empty, so the next caller runs the step again.
class OnceCell {
 public:
  error::Result<void> run(const std::function<error::Result<void>()>& step);
  bool complete() const;

 private:
  mutable std::mutex mutex_;
  bool complete_ = false;
};

// Installs the process's log (file and, on request, standard output).
error::Result<void> initialize_tracing();
// Initialises the TLS library and the HTTP transport on top of it.
error::Result<void> initialize_tls_provider();

// Runs each start-up step through its process-wide cell: the log first, and
// only when it is in place the TLS step.
error::Result<void> start_up();

}  // namespace adbc::driver
