/*
 * Tests of the emulator fixture itself. They check that it starts on free ports over several
 * loopback addresses and answers the control interface, and that destruction ends the child
 * process. They also check that TLS mode gives an https endpoint with a certificate file, and that
 * the shared suite switches to HTTPS from the environment and restores SSL_CERT_FILE afterwards.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "tests/support/emulator.h"
#include "tests/support/emulator_suite.h"
#include "tests/support/scoped_env.h"

namespace test_support {
namespace {

TEST(EmulatorFixture, StartsOnFreePortsAndAnswersControlCalls) {
  EmulatorOptions options;
  options.addresses = 2;
  Emulator emulator(options);
  EXPECT_EQ(emulator.endpoint(), "http://127.0.0.1:" + std::to_string(emulator.port()));
  EXPECT_EQ(emulator.endpoint(1), "http://127.0.0.2:" + std::to_string(emulator.port()));
  EXPECT_EQ(emulator.endpoint_for_host("ipv4-127-0-0-2"),
            "http://ipv4-127-0-0-2:" + std::to_string(emulator.port()));

  // The health reply reports the listening port and one entry per loopback address, here two.
  auto health = emulator.control_json("GET", "/health");
  EXPECT_EQ(health["port"], emulator.port());
  EXPECT_EQ(health["addresses"].size(), 2u);

  emulator.configure({{"release", "5.5.0"}});
  EXPECT_EQ(emulator.control_json("GET", "/config")["release"], "5.5.0");
  // reset() also restores settings, so the release goes back to the default, which this test
  // expects to be 5.6.0.
  emulator.reset();
  EXPECT_EQ(emulator.control_json("GET", "/config")["release"], "5.6.0");

  auto rows = emulator.sql("SELECT 40 + 2 AS answer");
  EXPECT_EQ(rows["rows"][0][0], 42);
  EXPECT_TRUE(emulator.requests().is_array());
  EXPECT_EQ(emulator.control("GET", "/no-such-route").status, 404);
  // An unknown setting gets a non-2xx reply, which configure() turns into std::runtime_error.
  EXPECT_THROW(emulator.configure({{"noSuchSetting", 1}}), std::runtime_error);
}

TEST(EmulatorFixture, StopsTheChildOnDestruction) {
  pid_t pid = -1;
  {
    Emulator emulator;
    pid = emulator.pid();
    ASSERT_GT(pid, 0);
    // Signal 0 sends nothing; kill succeeds only while a process with that pid exists and may be
    // signalled.
    EXPECT_EQ(::kill(pid, 0), 0);
  }
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST(EmulatorFixture, TlsModeWritesACertificate) {
  EmulatorOptions options;
  options.tls = true;
  Emulator emulator(options);
  EXPECT_FALSE(emulator.ca_file().empty());
  // rfind(prefix, 0) returns 0 only when the endpoint starts with the prefix.
  EXPECT_EQ(emulator.endpoint().rfind("https://127.0.0.1:", 0), 0u);
}

// VERODO_EMULATOR_TLS=1 turns a suite's emulator to HTTPS: https endpoints, and
// SSL_CERT_FILE naming its certificate until the suite ends.
TEST(EmulatorFixture, SuiteSpeaksHttpsWhenAsked) {
  const ScopedEnv tls("VERODO_EMULATOR_TLS", "1");
  const ScopedEnv roots("SSL_CERT_FILE", "/roots/before/the/suite.pem");
  // The suite hooks are called directly so the environment can be read between them; endpoint and
  // certificate path are copied because TearDownTestSuite deletes the emulator.
  EmulatorSuite::SetUpTestSuite();
  const std::string endpoint = EmulatorSuite::emu().endpoint();
  const std::string ca_file = EmulatorSuite::emu().ca_file();
  const std::string trusted = std::getenv("SSL_CERT_FILE");
  EmulatorSuite::TearDownTestSuite();
  EXPECT_EQ(endpoint.rfind("https://127.0.0.1:", 0), 0u) << endpoint;
  EXPECT_FALSE(ca_file.empty());
  EXPECT_EQ(trusted, ca_file);
  // The value set before the suite must be back once teardown deletes the suite's ScopedEnv.
  EXPECT_STREQ(std::getenv("SSL_CERT_FILE"), "/roots/before/the/suite.pem");
}

}  // namespace
}  // namespace test_support
