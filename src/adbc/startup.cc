/*
 * Runs the driver's process-wide start-up once. The log is installed from the environment first,
 * and then OpenSSL and curl's global state are initialised. Each step goes through its own
 * OnceCell, so a success is kept for the life of the process and a failure is retried by the next
 * caller.
 */
#include "src/adbc/startup.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include "logging/init.h"
#include "logging/log.h"

namespace adbc::driver {

namespace {
const std::string kTarget = logging::target("adbc::driver");
}  // namespace

// The mutex is held while the step runs, so a concurrent caller waits and then returns at once
// once complete_ is set.
error::Result<void> OnceCell::run(const std::function<error::Result<void>()>& step) {
  std::lock_guard lock(mutex_);
  if (complete_) return {};
  error::Result<void> result = step();
  // Only a success marks the cell: the failing caller gets the error and the next call runs the
  // step again.
  if (result.ok()) complete_ = true;
  return result;
}

bool OnceCell::complete() const {
  std::lock_guard lock(mutex_);
  return complete_;
}

namespace {
// Sorts a log set-up failure by cause: a missing log directory is InvalidState, a directory or
// file that could not be created or opened is Io, and a log already installed is Internal.
error::Status tracing_failure_status(logging::InitError::Kind kind) {
  switch (kind) {
    case logging::InitError::Kind::NoLogDirectory:
      return error::Status::InvalidState;
    case logging::InitError::Kind::CreateDirectory:
    case logging::InitError::Kind::OpenLogFile:
      return error::Status::Io;
    case logging::InitError::Kind::AlreadyInstalled:
      return error::Status::Internal;
  }
  // Reached only for a kind value outside the enum's named values.
  return error::Status::Internal;
}
}  // namespace

error::Result<void> initialize_tracing() {
  return logging::init_from_environment().map_error([](logging::InitError&& e) {
    return error::AdbcError::make(tracing_failure_status(e.kind), e.message());
  });
}

error::Result<void> initialize_tls_provider() {
  logging::emit(logging::Level::Debug, kTarget, "Initializing the TLS crypto provider");
  // OPENSSL_init_ssl returns 1 on success.
  if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                       nullptr) != 1) {
    return util::Err{error::AdbcError::make(
        error::Status::Internal,
        "Failed to set the TLS crypto provider: OpenSSL did not initialize")};
  }
  if (CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    return util::Err{error::AdbcError::make(
        error::Status::Internal, std::string("Failed to set the TLS crypto provider: ")
                                     .append(curl_easy_strerror(code)))};
  }
  return {};
}

error::Result<void> start_up() {
  static OnceCell init_tracing;
  static OnceCell init_tls_provider;
  // A log failure returns here, so the TLS step is not tried. After a later TLS failure, the next
  // call skips the completed log step and retries only TLS.
  UTIL_TRY(init_tracing.run(initialize_tracing));
  return init_tls_provider.run(initialize_tls_provider);
}

}  // namespace adbc::driver
