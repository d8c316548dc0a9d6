// A test suite sharing one server emulator, on three loopback addresses so that
// retries and rotation over endpoints can be seen, started before the suite's
// first test and stopped after its last. Header-only.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "tests/support/emulator.h"
#include "tests/support/log_dir.h"

namespace test_support {

class EmulatorSuite : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    EmulatorOptions options;
    options.addresses = 3;
    emulator_ = new Emulator(options);
  }
  static void TearDownTestSuite() {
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
  static inline Emulator* emulator_ = nullptr;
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
