// A test suite sharing one server emulator, on three loopback addresses so that
// retries and rotation over endpoints can be seen, started before the suite's
// first test and stopped after its last. Header-only.
//
// With VERODO_EMULATOR_TLS=1 in the environment the emulator speaks HTTPS: its
// endpoints are https ones and SSL_CERT_FILE names its certificate while the suite
// runs, so that a suite written for HTTP runs unchanged over TLS.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "tests/support/emulator.h"
#include "tests/support/log_dir.h"
#include "tests/support/scoped_env.h"

namespace test_support {

class EmulatorSuite : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    EmulatorOptions options;
    options.addresses = 3;
    options.tls = tls_requested();
    emulator_ = new Emulator(options);
    // The driver reads SSL_CERT_FILE again whenever it changes, so the emulator's
    // certificate is trusted from the suite's first connection on.
    if (options.tls) trusted_roots_ = new ScopedEnv("SSL_CERT_FILE", emulator_->ca_file());
  }
  static void TearDownTestSuite() {
    delete trusted_roots_;
    trusted_roots_ = nullptr;
    delete emulator_;
    emulator_ = nullptr;
  }

  static const Emulator& emu() { return *emulator_; }

  // The database options of a driver talking to the emulator with test
  // credentials and the default bucket "bucket".
  static std::map<std::string, std::string> database_options() {
    return {{"zerv.db.endpoint", emu().endpoint()},
            {"zerv.db.access_key", "test-access-key"},
            {"zerv.db.secret_key", "test-secret-key"},
            {"zerv.db.default_bucket", "bucket"}};
  }

 private:
  static bool tls_requested() {
    const char* tls = std::getenv("VERODO_EMULATOR_TLS");
    return tls != nullptr && std::string(tls) == "1";
  }

  static inline Emulator* emulator_ = nullptr;
  static inline ScopedEnv* trusted_roots_ = nullptr;
};

// The same for suites that run the driver's own entry points: its log file goes to
// a temporary folder for the suite's life, out of the home directory, where tests
// can read it back.
class LoggedEmulatorSuite : public EmulatorSuite {
 public:
  static void SetUpTestSuite() {
    log_dir_ = new TemporaryLogDir("emulator-suite");
    EmulatorSuite::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    EmulatorSuite::TearDownTestSuite();
    delete log_dir_;
    log_dir_ = nullptr;
  }

  static const std::filesystem::path& log_dir() { return log_dir_->path(); }

 private:
  static inline TemporaryLogDir* log_dir_ = nullptr;
};

}  // namespace test_support
