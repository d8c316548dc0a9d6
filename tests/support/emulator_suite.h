// A test suite sharing one server emulator, on three loopback addresses so that
// retries and rotation over endpoints can be seen, started before the suite's
// first test and stopped after its last. Header-only.
#pragma once

#include <gtest/gtest.h>

#include "tests/support/emulator.h"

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

 private:
  static inline Emulator* emulator_ = nullptr;
};

}  // namespace test_support
