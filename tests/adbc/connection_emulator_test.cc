// Connection set-up and transactions against the server emulator: the handshake
// by server release, the options at initialisation, the endpoint provider, and
// the requests each transaction policy sends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "logging/subscriber.h"
#include "src/adbc/connection.h"
#include "src/adbc/database.h"
#include "src/adbc/statement.h"
#include "tests/adbc/c_api.h"
#include "tests/adbc/request_log.h"
#include "tests/adbc/test_support.h"
#include "tests/logging/capture.h"
#include "tests/support/emulator.h"
#include "tests/support/emulator_suite.h"
#include "tests/support/process_counts.h"

namespace adbc {
namespace {

using adbc::error::Status;
using connection::ZervConnection;
using shared_transaction_context::SharedTransactionManager;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace adbc::testing;

// Every test shares one emulator through emu(). Tests compare its request log from the first
// entry, so each one relies on starting from a freshly reset emulator.
class ConnectionEmulatorTest : public test_support::LoggedEmulatorSuite {
 protected:
  static void SetUpTestSuite() {
    // Every level, so that the secret check sees the requests too.
    ::setenv("ZERV_ADBC_LOG", "trace", 1);
    // The variable is set before the base suite's set-up runs, so it is already in place for
    // anything that set-up starts.
    LoggedEmulatorSuite::SetUpTestSuite();
  }
  void SetUp() override { emu().reset(); }

  // Keys are classified here because the database takes typed keys rather than the raw strings the
  // C API passes.
  static capi::DatabaseOptions database_options() {
    auto key = [](std::string_view k) { return capi::DatabaseOptionKey::classify(k); };
    return {{key("zerv.db.endpoint"), str(emu().endpoint())},
            {key("zerv.db.access_key"), str("test-access-key")},
            {key("zerv.db.secret_key"), str("test-secret-key")},
            {key("zerv.db.retry.max_attempts"), num(0)}};
  }

  // A connection made directly, for the transaction checks.
  static capi::Result<std::unique_ptr<ZervConnection>> connect(
      const std::map<std::string, capi::OptionValue>& options = {}) {
    auto db = database::ZervDatabase::create(database_options(), {0, 0, 32});
    // A failed database creation is re-wrapped into connect's own result type, so callers see one
    // error kind for both steps.
    if (!db.ok()) return util::Err{db.error()};
    capi::ConnectionOptions staged;
    // String keys are classified one by one and staged in map order, as the C API would stage them
    // before initialisation.
    for (const auto& [k, v] : options) {
      staged.emplace_back(capi::ConnectionOptionKey::classify(k), v);
    }
    // The server handshake happens inside this call: tests see the version and capabilities
    // requests as soon as connect returns.
    UTIL_ASSIGN_OR_RETURN(auto connection, (*db)->new_connection_with_opts(staged));
    // new_connection_with_opts hands back a base-class pointer. Ownership moves from the released
    // pointer into the new unique_ptr, and the downcast gives tests access to tx() and
    // server_capabilities().
    return std::unique_ptr<ZervConnection>(
        static_cast<ZervConnection*>(connection.release()));
  }
  static std::unique_ptr<ZervConnection> connect_ok(
      const std::map<std::string, capi::OptionValue>& options = {}) {
    // A failure is recorded as a test failure with its message, and null is returned. Callers
    // therefore ASSERT_NE on the result before using it.
    auto c = connect(options);
    EXPECT_TRUE(c.ok()) << c.error().message;
    return c.ok() ? std::move(c).value() : nullptr;
  }
};

// ---- set-up ----

TEST_F(ConnectionEmulatorTest, HandshakeByServerRelease) {
  // For each release: the request kinds expected during connect, whether the connection is
  // accepted, and whether session options are supported.
  struct Case {
    std::string release;
    std::vector<std::string> requests;
    bool accepted;
    bool session_options;
  };
  // Releases below 5.4 stop after the version request and are refused. 5.5 uses the legacy
  // capabilities request, and 5.6 and later use the current one. Session options appear only from
  // 5.5.
  const Case cases[] = {
      {"5.3.0", {"version"}, false, false},
      {"5.3.9", {"version"}, false, false},
      {"5.4.0", {"version"}, true, false},
      {"5.4.9", {"version"}, true, false},
      {"5.5.0", {"version", "capabilities-legacy"}, true, true},
      {"5.6.0", {"version", "capabilities"}, true, true},
      {"6.0.0", {"version", "capabilities"}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.release);
    // The reset sits inside the loop so that each release starts with an empty request log and its
    // own configuration.
    emu().reset();
    emu().configure({{"release", c.release}});
    auto conn = connect();
    EXPECT_EQ(kinds(emu().requests()), c.requests);
    if (!c.accepted) {
      // The refusal text quotes the reported release, for example "...actual server's version is
      // 5.3.9, please migrate accordingly".
      expect_error(
          conn, Status::InvalidState,
          "The minimum server version required for this driver instance is >=5.4 "
          "while the actual server's version is " +
              c.release + ", please migrate accordingly");
      continue;
    }
    ASSERT_TRUE(conn.ok()) << conn.error().message;
    EXPECT_EQ((*conn)->server_capabilities().supports_session_options, c.session_options);
    // A session setting made after connecting succeeds exactly when the handshake reported session
    // option support.
    auto set = (*conn)->set_option(
        capi::ConnectionOptionKey::classify("zerv.db.setting.x"), str("1"));
    EXPECT_EQ(set.ok(), c.session_options);
  }
}

TEST_F(ConnectionEmulatorTest, CapabilitiesWithoutSessionOptionsStillConnect) {
  // The capabilities response reports no session options. The connection still succeeds, and the
  // mismatch is only logged.
  emu().configure({{"supportsSessionOptions", false}});
  logging::testing::Capture capture;
  auto conn = connect_ok();
  ASSERT_NE(conn, nullptr);
  EXPECT_FALSE(conn->server_capabilities().supports_session_options);
  // line_with picks the captured plain-text line containing the phrase, and the check then reads
  // its level field.
  EXPECT_THAT(line_with(capture.plain,
                        "adbc_driver_verodo::adbc::database: This driver "
                        "version supports user session parameters but "
                        "server does not"),
              HasSubstr(" WARN "));
  EXPECT_THAT(
      line_with(capture.plain, "Zerv server version is ok"),
      HasSubstr(" INFO main adbc_driver_verodo::adbc::database: Zerv server version "
                "is ok server_capabilities=GetCapabilitiesResponse {"));
}

TEST_F(ConnectionEmulatorTest, HandshakeFailureKeepsTheClientErrorStatus) {
  // An HTTP 500 on the capabilities request becomes Internal, and the message starts with the
  // failed request's name followed by an indented cause.
  emu().add_fault({{"kind", "capabilities"}, {"action", "error"}, {"status", 500}});
  auto conn = connect();
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().status, Status::Internal);
  EXPECT_THAT(conn.error().message,
              StartsWith("Request GetCapabilitiesRequest failed\n    "));

  // The reset clears the first fault before the second one is installed. A connection reset during
  // the version request is reported as Io rather than Internal.
  emu().reset();
  emu().add_fault({{"kind", "version"}, {"action", "reset"}});
  conn = connect();
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().status, Status::Io);
}

TEST_F(ConnectionEmulatorTest, OptionRefusalsComeAfterTheHandshake) {
  // autocommit and an external transaction id contradict each other. The refusal only comes after
  // both handshake requests, so the options are checked after the server has been reached.
  auto conn = connect({{"adbc.connection.autocommit", str("true")},
                       {"zerv.db.external_txid", str("42")}});
  expect_error(conn, Status::InvalidArgument,
               "Options 'external txid' and autocommit mode can't be set together");
  EXPECT_EQ(kinds(emu().requests()),
            (std::vector<std::string>{"version", "capabilities"}));
}

TEST_F(ConnectionEmulatorTest, PolicyFromOptions) {
  struct Case {
    std::map<std::string, capi::OptionValue> options;
    std::string policy;
  };
  // With no option the policy is Auto. An external id appears in hexadecimal in the debug text: 42
  // prints as TxId(0x2a).
  const Case cases[] = {
      {{}, "Auto"},
      {{{"adbc.connection.autocommit", str("true")}}, "Auto"},
      {{{"adbc.connection.autocommit", str("false")}}, "Manual"},
      {{{"zerv.db.external_txid", str("42")}}, "External(TxId(0x2a))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.policy);
    auto conn = connect_ok(c.options);
    ASSERT_NE(conn, nullptr);
    EXPECT_THAT(util::debug_string(conn->tx()),
                StartsWith("SharedTransactionManager { management_policy: " + c.policy));
  }
}

TEST_F(ConnectionEmulatorTest, EndUserHeaderOnEveryRequestAfterSetUp) {
  auto conn = connect_ok(
      {{"zerv.db.end_user", str("alice")}, {"adbc.connection.autocommit", str("false")}});
  ASSERT_NE(conn, nullptr);
  // Starting an operation in manual mode sends start-transaction, and commit sends commit. This
  // gives two requests after the handshake to inspect.
  ASSERT_TRUE(conn->tx().new_operation().begin_operation().ok());
  ASSERT_TRUE(conn->commit().ok());
  const auto log = emu().requests();
  ASSERT_EQ(kinds(log), (std::vector<std::string>{"version", "capabilities",
                                                  "start-transaction", "commit"}));
  // Starting at index 2 skips the two handshake requests; only the requests sent after set-up are
  // required to carry the end-user header.
  for (size_t i = 2; i < log.size(); ++i) {
    EXPECT_EQ(log[i]["headers"].value("end-user", ""), "alice") << log[i].dump();
  }
}

TEST_F(ConnectionEmulatorTest, TransactionsGoToThePublishedHosts) {
  emu().configure(
      {{"vips",
        {{{"envId", 1}, {"ranges", {{{"base", "127.0.0.2"}, {"count", 1}}}}},
         {{"envId", 2}, {"ranges", {{{"base", "127.0.0.3"}, {"count", 1}}}}}}}});
  auto conn = connect_ok({{"adbc.connection.autocommit", str("false")}});
  ASSERT_NE(conn, nullptr);
  // Four begin-and-rollback rounds, so the transaction requests have several chances to spread
  // across the published addresses.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(conn->tx().new_operation().begin_operation().ok());
    ASSERT_TRUE(conn->rollback().ok());
  }
  std::set<std::string> addresses;
  for (const auto& entry : emu().requests()) {
    const std::string kind = entry["kind"];
    if (kind == "start-transaction" || kind == "rollback") {
      addresses.insert(entry["localAddress"].get<std::string>());
    }
  }
  EXPECT_FALSE(addresses.empty());
  EXPECT_EQ(addresses.count("127.0.0.1"), 0u);
}

TEST_F(ConnectionEmulatorTest, TooManyVirtualIpsFailTheHandshake) {
  // 257 ranges of 256 addresses: one range more than the driver expands.
  nlohmann::json ranges = nlohmann::json::array();
  // 257 ranges × 256 addresses = 65792 names, which is above the 65536 limit (256 × 256) that the
  // error message names.
  for (int i = 0; i < 257; ++i) ranges.push_back({{"base", "127.0.0.0"}, {"count", 256}});
  emu().configure({{"vips", {{{"envId", 1}, {"ranges", ranges}}}}});
  auto conn = connect();
  ASSERT_FALSE(conn.ok());
  // The oversized range list is reported as an invalid capabilities response: Internal, with the
  // request name leading the message.
  EXPECT_EQ(conn.error().status, Status::Internal);
  EXPECT_EQ(
      conn.error().message,
      "Request GetCapabilitiesRequest failed\n    Invalid server response: Too many "
      "virtual IPs: the ranges expand to more than 65536 host names: None");
}

TEST_F(ConnectionEmulatorTest, WithoutDomainResolutionIpv4NamesGoThroughDns) {
  // "ipv4-127-0-0-2" resolves to 127.0.0.2 by the driver's own rule; with the
  // rule off the name goes to DNS, which does not know it.
  auto key = [](std::string_view k) { return capi::DatabaseOptionKey::classify(k); };
  auto options = database_options();
  // Index 0 is the endpoint only because database_options lists it first; reordering that list
  // would replace a different option here.
  options[0] = {key("zerv.db.endpoint"), str(emu().endpoint_for_host("ipv4-127-0-0-2"))};
  auto db = database::ZervDatabase::create(options, {0, 0, 32});
  ASSERT_TRUE(db.ok());
  // The same database is used for both attempts. The environment variable therefore takes effect
  // when a connection is made, not when the database is created.
  EXPECT_TRUE((*db)->new_connection_with_opts({}).ok());

  ::setenv("ZERV_ADBC_WITHOUT_ZERV_DOMAIN_RESOLUTION", "", 1);
  auto refused = (*db)->new_connection_with_opts({});
  ::unsetenv("ZERV_ADBC_WITHOUT_ZERV_DOMAIN_RESOLUTION");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().status, Status::Io) << refused.error().message;
}

// ---- transaction policies ----

TEST_F(ConnectionEmulatorTest, ManualSharesOneTransactionUntilCommit) {
  logging::testing::Capture capture;
  auto conn = connect_ok({{"adbc.connection.autocommit", str("false")}});
  ASSERT_NE(conn, nullptr);
  // Commit with nothing open sends nothing.
  ASSERT_TRUE(conn->commit().ok());

  // In manual mode both operations get the same id. Ending one as failed does not roll the shared
  // transaction back; the later commit still commits it.
  auto first = conn->tx().new_operation();
  auto second = conn->tx().new_operation();
  auto a = first.begin_operation();
  auto b = second.begin_operation();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);
  ASSERT_TRUE(first.end_operation(false).ok());
  ASSERT_TRUE(second.end_operation(true).ok());
  ASSERT_TRUE(conn->commit().ok());

  // After the commit, a new operation opens a fresh transaction with a different id. The rollback
  // then closes that one, giving the four requests below in order.
  auto third = conn->tx().new_operation().begin_operation();
  ASSERT_TRUE(third.ok());
  EXPECT_NE(*third, *a);
  ASSERT_TRUE(conn->rollback().ok());
  EXPECT_THAT(transaction_requests(emu().requests()),
              ElementsAre("start", "commit " + a->header_value(), "start",
                          "rollback " + third->header_value()));
  // The warning comes from the first commit, made while no transaction was open.
  EXPECT_THAT(line_with(capture.plain,
                        "adbc_driver_verodo::adbc::shared_transaction_context: "
                        "No active transaction to close"),
              HasSubstr(" WARN "));
}

TEST_F(ConnectionEmulatorTest, AutoGivesEachOperationItsOwnTransaction) {
  auto conn = connect_ok();
  ASSERT_NE(conn, nullptr);
  auto first = conn->tx().new_operation();
  auto second = conn->tx().new_operation();
  // In auto mode each begin sends its own start, so two running operations hold different ids.
  auto a = first.begin_operation();
  auto b = second.begin_operation();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  // The connection's commit and rollback leave operations alone; a rollback is
  // refused, as there is nothing it could undo.
  ASSERT_TRUE(conn->commit().ok());
  expect_error(conn->rollback(), Status::InvalidState,
               "Cannot roll back in auto-commit mode: every operation was committed "
               "when it ended; disable auto-commit to use transactions");

  // A second begin on an operation that is still running is refused. map_error converts the
  // transaction-manager error into an ADBC error so expect_error can check its status and text.
  expect_error(first.begin_operation().map_error(
                   [](auto e) { return shared_transaction_context::to_adbc_error(e); }),
               Status::Internal,
               "In auto transaction management, new operation can't start before current "
               "one ends");
  ASSERT_TRUE(first.end_operation(/*failed=*/false).ok());
  ASSERT_TRUE(second.end_operation(/*failed=*/true).ok());
  // Ended already: nothing more to do.
  ASSERT_TRUE(second.end_operation(/*failed=*/true).ok());
  // The starts come first, then each end in call order: the commit from the successful end and the
  // rollback from the failed one.
  EXPECT_THAT(transaction_requests(emu().requests()),
              ElementsAre("start", "start", "commit " + a->header_value(),
                          "rollback " + b->header_value()));
}

TEST_F(ConnectionEmulatorTest, AutoKeepsTheIdWhenCommitFailsAndTriesAgain) {
  auto conn = connect_ok();
  ASSERT_NE(conn, nullptr);
  auto op = conn->tx().new_operation();
  auto txid = op.begin_operation();
  ASSERT_TRUE(txid.ok());
  // The fault makes the commit that ends the operation fail with a client error.
  emu().add_fault({{"kind", "commit"}, {"action", "error"}, {"status", 500}});
  auto failed = op.end_operation(false);
  ASSERT_FALSE(failed.ok());
  ASSERT_NE(failed.error().client_error(), nullptr);
  // After the failed commit the operation still counts as running: a new begin is refused, and
  // ending it again re-sends the commit with the same id.
  EXPECT_TRUE(op.begin_operation().error().is_auto_operation_in_progress());
  ASSERT_TRUE(op.end_operation(false).ok());
  EXPECT_THAT(transaction_requests(emu().requests()),
              ElementsAre("start", "commit " + txid->header_value(),
                          "commit " + txid->header_value()));
}

TEST_F(ConnectionEmulatorTest, ExternalSendsNothing) {
  // With an external id, begin simply returns that id. Ending, committing, rolling back and
  // destroying the connection send no transaction requests at all.
  auto conn = connect_ok({{"zerv.db.external_txid", str("42")}});
  ASSERT_NE(conn, nullptr);
  auto op = conn->tx().new_operation();
  auto txid = op.begin_operation();
  ASSERT_TRUE(txid.ok());
  EXPECT_EQ(*txid, protocol::TxId{42});
  ASSERT_TRUE(op.end_operation(true).ok());
  ASSERT_TRUE(conn->commit().ok());
  ASSERT_TRUE(conn->rollback().ok());
  conn.reset();
  EXPECT_TRUE(transaction_requests(emu().requests()).empty());
}

TEST_F(ConnectionEmulatorTest, ReleaseRollsBackAnOpenManualTransaction) {
  auto conn = connect_ok({{"adbc.connection.autocommit", str("false")}});
  ASSERT_NE(conn, nullptr);
  auto txid = conn->tx().new_operation().begin_operation();
  ASSERT_TRUE(txid.ok());
  // Destroying a connection that still holds an open manual transaction sends a rollback for it.
  conn.reset();
  EXPECT_THAT(transaction_requests(emu().requests()),
              ElementsAre("start", "rollback " + txid->header_value()));
}

TEST_F(ConnectionEmulatorTest, ReleaseLogsAFailedRollbackAndCompletes) {
  logging::testing::Capture capture;
  auto conn = connect_ok({{"adbc.connection.autocommit", str("false")}});
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(conn->tx().new_operation().begin_operation().ok());
  // The rollback sent during destruction fails. Destruction must still finish, logging exactly one
  // ERROR line for it.
  emu().add_fault({{"kind", "rollback"}, {"action", "error"}, {"status", 500}});
  conn.reset();
  std::vector<std::string> errors;
  for (const auto& line : capture.plain) {
    if (line.find("ERROR") != std::string::npos) errors.push_back(line);
  }
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], HasSubstr("adbc_driver_verodo::adbc::connection: In "
                                   "ZervConnection::drop err=Request "));
  // The refused rollback is sent again in the background until it goes through.
  EXPECT_TRUE(test_support::eventually([] {
    // Success is judged by the emulator's own state: no transaction is left open, so a retried
    // rollback must have gone through.
    return emu().control_json("GET", "/state")["transactions"].empty();
  }));
  EXPECT_THAT(transaction_requests(emu().requests()),
              ElementsAre("start", StartsWith("rollback"), StartsWith("rollback")));
}

TEST_F(ConnectionEmulatorTest, CommitFailureIsInternalWithTheClientText) {
  auto conn = connect_ok({{"adbc.connection.autocommit", str("false")}});
  ASSERT_NE(conn, nullptr);
  auto txid = conn->tx().new_operation().begin_operation();
  ASSERT_TRUE(txid.ok());
  // A 409 Conflict on commit is still reported as Internal, not as a conflict-specific status.
  emu().add_fault(
      {{"kind", "commit"}, {"action", "error"}, {"status", 409}, {"code", "Conflict"}});
  auto commit = conn->commit();
  ASSERT_FALSE(commit.ok());
  EXPECT_EQ(commit.error().status, Status::Internal);
  // Not indented: the transaction-manager text as it stands.
  EXPECT_THAT(commit.error().message, StartsWith("Request CommitTransactionRequest"));
  EXPECT_THAT(commit.error().message, HasSubstr("failed\nServer responded with error"));
  // The id stays: the next commit tries again, with the same id.
  ASSERT_TRUE(conn->commit().ok());
  EXPECT_THAT(transaction_requests(emu().requests()),
              ElementsAre("start", "commit " + txid->header_value(),
                          "commit " + txid->header_value()));
}

// ---- the single-use wrapper ----

TEST_F(ConnectionEmulatorTest, SingleUseTransactionByPolicy) {
  // The callback either fails with InvalidData or returns the id it was given, so a test can see
  // which transaction the operation ran in.
  auto run = [](const ZervConnection& conn, bool fail) {
    return conn.tx().execute_with_single_use_transaction_if_needed(
        [fail](protocol::TxId txid) -> capi::Result<uint64_t> {
          if (fail) return util::Err{error::AdbcError::make(Status::InvalidData, "bad")};
          return txid.value;
        });
  };
  auto automatic = connect_ok();
  ASSERT_NE(automatic, nullptr);
  auto ok = run(*automatic, false);
  ASSERT_TRUE(ok.ok());
  expect_error(run(*automatic, true), Status::InvalidData, "bad");
  // In auto mode a success is followed by a commit of its id, and a failure by a rollback. Each
  // call gets a fresh start.
  EXPECT_THAT(transaction_requests(emu().requests()),
              ElementsAre("start", "commit " + std::to_string(*ok), "start",
                          StartsWith("rollback ")));

  emu().reset();
  auto manual = connect_ok({{"adbc.connection.autocommit", str("false")}});
  ASSERT_NE(manual, nullptr);
  // In manual mode both calls run in the one open transaction and nothing is committed, so the log
  // holds a single start.
  auto m1 = run(*manual, false);
  auto m2 = run(*manual, false);
  ASSERT_TRUE(m1.ok() && m2.ok());
  EXPECT_EQ(*m1, *m2);
  EXPECT_THAT(transaction_requests(emu().requests()), ElementsAre("start"));

  // The emulator is not reset before this connection, so only the returned id is checked: it is
  // the configured external id, 77.
  auto external = connect_ok({{"zerv.db.external_txid", str("77")}});
  ASSERT_NE(external, nullptr);
  EXPECT_EQ(*run(*external, false), 77u);
}

TEST_F(ConnectionEmulatorTest, SingleUseTransactionReportsBothFailures) {
  auto conn = connect_ok();
  ASSERT_NE(conn, nullptr);
  // The operation fails and the rollback that follows also fails. The result keeps the operation's
  // InvalidData status and appends the rollback's failure text.
  emu().add_fault({{"kind", "rollback"}, {"action", "error"}, {"status", 500}});
  auto result = conn->tx().execute_with_single_use_transaction_if_needed(
      [](protocol::TxId) -> capi::Result<int> {
        return util::Err{error::AdbcError::make(Status::InvalidData, "operation failed")};
      });
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().status, Status::InvalidData);
  EXPECT_THAT(
      result.error().message,
      StartsWith("operation failedWhile the above error, another occured: Request "
                 "RollbackTransactionRequest"));
  EXPECT_THAT(result.error().message,
              HasSubstr("failed\n    Server responded with error"));

  // When the transaction cannot start the operation does not run.
  emu().add_fault({{"kind", "start-transaction"}, {"action", "error"}, {"status", 500}});
  bool ran = false;
  auto refused = conn->tx().execute_with_single_use_transaction_if_needed(
      [&ran](protocol::TxId) -> capi::Result<int> {
        ran = true;
        return 1;
      });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().status, Status::Internal);
  EXPECT_FALSE(ran);
}

// ---- concurrency ----

TEST_F(ConnectionEmulatorTest,
       ConcurrentFirstOperationsOfAManualConnectionShareOneStart) {
  auto conn = connect_ok({{"adbc.connection.autocommit", str("false")}});
  ASSERT_NE(conn, nullptr);
  constexpr int kThreads = 6;
  // Every slot is pre-filled with an error, so a slot that no thread wrote fails the ok() check
  // below.
  std::vector<shared_transaction_context::Result<protocol::TxId>> ids(
      kThreads, util::Err{shared_transaction_context::Error::poisoned_lock()});
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // Six first operations race on an idle manual connection. All must get one id from a single
    // start request, not one start each.
    threads.emplace_back(
        [&, i] { ids[i] = conn->tx().new_operation().begin_operation(); });
  }
  for (auto& t : threads) t.join();
  for (const auto& id : ids) {
    ASSERT_TRUE(id.ok());
    EXPECT_EQ(*id, *ids[0]);
  }
  EXPECT_THAT(transaction_requests(emu().requests()), ElementsAre("start"));
}

TEST_F(ConnectionEmulatorTest, ConcurrentAutoOperationsEndOnOtherThreads) {
  auto conn = connect_ok();
  ASSERT_NE(conn, nullptr);
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  std::atomic<int> committed{0};
  for (int i = 0; i < kThreads; ++i) {
    // Each worker begins its own auto operation. A second thread then ends it; op is copied into
    // that thread's lambda.
    threads.emplace_back([&, i] {
      auto op = conn->tx().new_operation();
      if (!op.begin_operation().ok()) return;
      // The end runs on another thread, as a query's keepalive thread does.
      std::thread ender([&, op] {
        // Odd-numbered workers end as failed, which rolls back. committed counts successful ends
        // of either kind, so it must reach kThreads.
        if (op.end_operation(i % 2 == 1).ok()) ++committed;
      });
      ender.join();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(committed.load(), kThreads);
  const auto requests = transaction_requests(emu().requests());
  // The number of start requests equals the number of operations, confirming one transaction per
  // auto operation.
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "start"), kThreads);
}

// ---- through the function table ----

class CApiTest : public ConnectionEmulatorTest {
 protected:
  // These options are the strings the C API receives, and they include a default bucket. The
  // emulator endpoint is read afresh on each call.
  std::map<std::string, std::string> database_strings() const {
    return {{"zerv.db.endpoint", emu().endpoint()},
            {"zerv.db.access_key", "test-access-key"},
            {"zerv.db.secret_key", "test-secret-key"},
            {"zerv.db.default_bucket", "bucket"}};
  }
  // The driver's log file once every event so far has been written.
  static std::string written_log() {
    // Flushing first makes sure events from the calls just made have reached the file before it is
    // read; the wait is bounded at 10 seconds.
    EXPECT_TRUE(logging::flush(std::chrono::seconds(10)));
    std::ifstream file(log_dir() / "verodo_driver.log");
    EXPECT_TRUE(file.is_open());
    return std::string((std::istreambuf_iterator<char>(file)), {});
  }
  // A fresh function table is filled through the linked driver's entry point for each test, and
  // released when the fixture ends.
  CApi api;
};

TEST_F(CApiTest, FullLifecycle) {
  AdbcDatabase db{};
  ASSERT_EQ(api.init_database(db, database_strings()).status, ADBC_STATUS_OK);
  // An integer option set after initialisation is accepted.
  auto o =
      api.run(api->DatabaseSetOptionInt, &db, "zerv.db.retry.max_attempts", int64_t{2});
  EXPECT_EQ(o.status, ADBC_STATUS_OK) << o.message;
  char buffer[8];
  size_t length = sizeof(buffer);
  // Reading back a string database option is not supported. The message names the method and
  // nothing is written into the buffer.
  o = api.run(api->DatabaseGetOption, &db, "zerv.db.endpoint", buffer, &length);
  EXPECT_EQ(o.status, ADBC_STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(o.message, "AdbcDatabase::get_option_string");

  AdbcConnection conn{};
  o = api.init_connection(conn, db, {{"adbc.connection.autocommit", "false"}});
  ASSERT_EQ(o.status, ADBC_STATUS_OK) << o.message;
  std::string value;
  ASSERT_EQ(api.get_option(conn, "adbc.connection.autocommit", &value).status,
            ADBC_STATUS_OK);
  EXPECT_EQ(value, "false");
  ASSERT_EQ(api.get_option(conn, "adbc.connection.catalog", &value).status,
            ADBC_STATUS_OK);
  // The catalog option reports a fixed name.
  EXPECT_EQ(value, "verodo");
  o = api.get_option(conn, "adbc.connection.db_schema", &value);
  EXPECT_EQ(o.status, ADBC_STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(o.message,
            "AdbcConnectionGetOptionString not implemented for key CurrentSchema");

  // Switching autocommit on and back off succeeds here, before any statement has been created on
  // the connection.
  o = api.run(api->ConnectionSetOption, &conn, "adbc.connection.autocommit", "true");
  EXPECT_EQ(o.status, ADBC_STATUS_OK) << o.message;
  o = api.run(api->ConnectionSetOption, &conn, "adbc.connection.autocommit", "false");
  EXPECT_EQ(o.status, ADBC_STATUS_OK) << o.message;
  o = api.run(api->ConnectionSetOptionInt, &conn, "zerv.db.variable.answer", int64_t{42});
  EXPECT_EQ(o.status, ADBC_STATUS_OK) << o.message;
  o = api.run(api->ConnectionSetOptionDouble, &conn, "zerv.db.variable.half", 0.5);
  EXPECT_EQ(o.status, ADBC_STATUS_OK) << o.message;
  const uint8_t raw[] = {1, 2};
  // Byte-valued options are refused on the connection even under a variable key.
  o = api.run(api->ConnectionSetOptionBytes, &conn, "zerv.db.variable.b", raw,
              sizeof(raw));
  EXPECT_EQ(o.status, ADBC_STATUS_NOT_IMPLEMENTED);

  AdbcStatement stmt{};
  ASSERT_EQ(api.run(api->StatementNew, &conn, &stmt).status, ADBC_STATUS_OK);
  EXPECT_EQ(api.run(api->StatementRelease, &stmt).status, ADBC_STATUS_OK);
  // After a statement has been created and released on this connection, changing autocommit is
  // refused.
  o = api.run(api->ConnectionSetOption, &conn, "adbc.connection.autocommit", "true");
  EXPECT_EQ(o.status, ADBC_STATUS_NOT_IMPLEMENTED);

  // Commit and rollback succeed with no transaction open; cancel is not implemented.
  EXPECT_EQ(api.run(api->ConnectionCommit, &conn).status, ADBC_STATUS_OK);
  EXPECT_EQ(api.run(api->ConnectionRollback, &conn).status, ADBC_STATUS_OK);
  o = api.run(api->ConnectionCancel, &conn);
  EXPECT_EQ(o.status, ADBC_STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(o.message, "AdbcConnectionCancel");
  EXPECT_EQ(api.run(api->ConnectionRelease, &conn).status, ADBC_STATUS_OK);
  EXPECT_EQ(api.run(api->DatabaseRelease, &db).status, ADBC_STATUS_OK);
  // Manual mode with nothing open: only the handshake reached the server.
  EXPECT_EQ(kinds(emu().requests()),
            (std::vector<std::string>{"version", "capabilities"}));
}

TEST_F(CApiTest, InitialisationRefusals) {
  AdbcDatabase db{};
  // The negative retry count is refused when DatabaseInit applies the staged options; the message
  // quotes the rejected text.
  auto o = api.init_database(db, {{"zerv.db.retry.max_attempts", "-1"}});
  EXPECT_EQ(o.status, ADBC_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(
      o.message,
      "Invalid value for zerv.db.retry.max_attempts: expected a non-negative integer, "
      "got \"-1\"");
  // A failed initialisation keeps the staged options; a good value lets it pass.
  ASSERT_EQ(
      api.run(api->DatabaseSetOption, &db, "zerv.db.retry.max_attempts", "1").status,
      ADBC_STATUS_OK);
  // The endpoint is still unset after the refused initialisation; adding it and correcting the
  // retry value lets DatabaseInit pass.
  ASSERT_EQ(
      api.run(api->DatabaseSetOption, &db, "zerv.db.endpoint", emu().endpoint().c_str())
          .status,
      ADBC_STATUS_OK);
  ASSERT_EQ(api.run(api->DatabaseInit, &db).status, ADBC_STATUS_OK);

  AdbcConnection conn{};
  // The database initialises without credentials. Their absence is only detected at connection
  // initialisation, before any request is sent, as the empty log shows.
  o = api.init_connection(conn, db);
  EXPECT_EQ(o.status, ADBC_STATUS_INVALID_STATE);
  EXPECT_EQ(o.message,
            "Missing database option 'zerv.db.access_key', please set it using "
            "AdbcDatabaseSetOption");
  EXPECT_TRUE(emu().requests().empty());
  // Releasing a connection whose initialisation failed still succeeds.
  EXPECT_EQ(api.run(api->ConnectionRelease, &conn).status, ADBC_STATUS_OK);

  ASSERT_EQ(api.run(api->DatabaseSetOption, &db, "zerv.db.access_key", "test-access-key")
                .status,
            ADBC_STATUS_OK);
  ASSERT_EQ(api.run(api->DatabaseSetOption, &db, "zerv.db.secret_key", "test-secret-key")
                .status,
            ADBC_STATUS_OK);
  AdbcConnection conn2{};
  // A session setting staged before ConnectionInit is refused; it is only accepted on an
  // initialised connection.
  o = api.init_connection(conn2, db, {{"zerv.db.setting.timezone", "UTC"}});
  EXPECT_EQ(o.status, ADBC_STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(o.message, "User params are only supported after AdbcConnectionInit");
  EXPECT_EQ(api.run(api->ConnectionRelease, &conn2).status, ADBC_STATUS_OK);
  EXPECT_EQ(api.run(api->DatabaseRelease, &db).status, ADBC_STATUS_OK);
}

// Only HTTP endpoints are accepted; the refusal names the scheme.
TEST_F(CApiTest, EndpointSchemeMustBeHttp) {
  // Each non-HTTP scheme is refused at database initialisation, and the message quotes the scheme.
  for (const std::string scheme : {"dict", "gopher", "ftp", "ftps", "telnet", "ldap"}) {
    SCOPED_TRACE(scheme);
    auto options = database_strings();
    options["zerv.db.endpoint"] = scheme + "://127.0.0.1:9/";
    AdbcDatabase db{};
    auto o = api.init_database(db, options);
    EXPECT_EQ(o.status, ADBC_STATUS_INVALID_ARGUMENT);
    EXPECT_THAT(o.message, HasSubstr("unsupported scheme '" + scheme +
                                     "': only http and https endpoints are supported"));
    EXPECT_EQ(api.run(api->DatabaseRelease, &db).status, ADBC_STATUS_OK);
  }
  // The scheme match ignores case ("HTTP" passes), and https is accepted too.
  for (const char* url : {"HTTP://127.0.0.1:9/", "https://127.0.0.1:9/"}) {
    auto options = database_strings();
    options["zerv.db.endpoint"] = url;
    AdbcDatabase db{};
    EXPECT_EQ(api.init_database(db, options).status, ADBC_STATUS_OK) << url;
    EXPECT_EQ(api.run(api->DatabaseRelease, &db).status, ADBC_STATUS_OK);
  }
}

// Every value that would go into a request header (and the secret that signs them)
// is checked at initialisation: refused by name, its value never shown, nothing sent.
TEST_F(CApiTest, UnsendableCredentialsAreRefusedAtInitialisation) {
  // Each value ends in or contains a line break: LF followed by a header-like line, a lone CR, and
  // CRLF.
  const std::string bad_values[] = {"value-7f3a\nX-Evil: 1", "value-7f3a\r",
                                    "value-7f3a\r\n"};
  for (const std::string& bad : bad_values) {
    for (const char* key : {"zerv.db.access_key", "zerv.db.secret_key"}) {
      SCOPED_TRACE(key);
      auto options = database_strings();
      options[key] = bad;
      AdbcDatabase db{};
      auto o = api.init_database(db, options);
      EXPECT_EQ(o.status, ADBC_STATUS_INVALID_ARGUMENT);
      // The refusal names the key but not the value.
      EXPECT_EQ(o.message, "Invalid value for option '" + std::string(key) +
                               "': it must not contain a line break or NUL character");
      // Set after initialisation: refused the same way.
      AdbcDatabase good{};
      ASSERT_EQ(api.init_database(good, database_strings()).status, ADBC_STATUS_OK);
      o = api.run(api->DatabaseSetOption, &good, key, bad.c_str());
      EXPECT_EQ(o.status, ADBC_STATUS_INVALID_ARGUMENT);
      // After initialisation the refusal must not contain the value's distinctive fragment.
      EXPECT_THAT(o.message, ::testing::Not(HasSubstr("7f3a")));
      EXPECT_EQ(api.run(api->DatabaseRelease, &good).status, ADBC_STATUS_OK);
      EXPECT_EQ(api.run(api->DatabaseRelease, &db).status, ADBC_STATUS_OK);
    }
    SCOPED_TRACE("zerv.db.end_user");
    AdbcDatabase db{};
    ASSERT_EQ(api.init_database(db, database_strings()).status, ADBC_STATUS_OK);
    AdbcConnection conn{};
    // The end-user value is checked at connection initialisation in the same way.
    auto o = api.init_connection(conn, db, {{"zerv.db.end_user", bad}});
    EXPECT_EQ(o.status, ADBC_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(o.message,
              "Invalid value for option 'zerv.db.end_user': it must not contain a line "
              "break or NUL character");
    EXPECT_EQ(api.run(api->ConnectionRelease, &conn).status, ADBC_STATUS_OK);
    EXPECT_EQ(api.run(api->DatabaseRelease, &db).status, ADBC_STATUS_OK);
  }
  // No request reaches the emulator throughout the test, so every refusal happened before anything
  // was sent.
  EXPECT_TRUE(emu().requests().empty());
}

// A connection keeps at most four idle sockets to the server (the host's thread and
// three fetchers), however many requests its work has made.
TEST_F(CApiTest, IdleConnectionsHoldAtMostFourSocketsEach) {
  // With 500 rows per batch and 4 tickets, each 8000-row query returns 16 batches spread over 4
  // tickets.
  emu().configure({{"rowsPerBatch", 500}, {"ticketsPerQuery", 4}});
  constexpr size_t kConnections = 5;
  // Sockets already open to the emulator are counted first, so only this test's sockets are
  // measured.
  const size_t before = test_support::tcp_sockets_to(emu().port()).size();
  AdbcDatabase db{};
  ASSERT_EQ(api.init_database(db, database_strings()).status, ADBC_STATUS_OK);
  std::vector<AdbcConnection> conns(kConnections);
  for (auto& conn : conns) {
    auto o = api.init_connection(conn, db);
    ASSERT_EQ(o.status, ADBC_STATUS_OK) << o.message;
    // Each auto-commit query opens fresh connections for the requests that must
    // not be sent twice, and reads its tickets on several at once.
    for (int i = 0; i < 4; ++i) {
      // Five connections run four queries each, 20 queries in all. The count of rows read must be
      // exactly 8000 each time.
      ASSERT_EQ(api.query(conn, "SELECT i FROM range(8000) t(i)"), 8000)
          << api.last_message();
    }
  }
  auto held = [&] { return test_support::tcp_sockets_to(emu().port()).size() - before; };
  // Each connection's last commit may still be on its way after the result.
  EXPECT_TRUE(test_support::eventually([&] { return held() <= 4 * kConnections; }))
      << held() << " sockets";
  EXPECT_GE(held(), kConnections);  // the pool does keep connections for reuse
  for (auto& conn : conns) {
    EXPECT_EQ(api.run(api->ConnectionRelease, &conn).status, ADBC_STATUS_OK);
  }
  EXPECT_EQ(api.run(api->DatabaseRelease, &db).status, ADBC_STATUS_OK);
}

// Transfers have no speed limit of their own (the server may work on a request as
// long as it needs); a dead peer is found by TCP keepalive: a minute of silence,
// then a few probes.
TEST_F(CApiTest, ServerConnectionsUseTcpKeepalive) {
  AdbcDatabase db{};
  ASSERT_EQ(api.init_database(db, database_strings()).status, ADBC_STATUS_OK);
  AdbcConnection conn{};
  ASSERT_EQ(api.init_connection(conn, db).status, ADBC_STATUS_OK);
  // Only sockets to the emulator's port are inspected; opening a connection must have created at
  // least one.
  const auto sockets = test_support::tcp_sockets_to(emu().port());
  ASSERT_FALSE(sockets.empty());
  for (int fd : sockets) {
    auto option = [fd](int level, int name) {
      int value = -1;
      socklen_t length = sizeof value;
      EXPECT_EQ(getsockopt(fd, level, name, &value, &length), 0);
      return value;
    };
    EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
    // Values are in seconds: after 60 s idle, up to 3 probes 10 s apart, so a silent peer is
    // noticed after about 90 s.
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 60);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 10);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), 3);
  }
  EXPECT_EQ(api.run(api->ConnectionRelease, &conn).status, ADBC_STATUS_OK);
  EXPECT_EQ(api.run(api->DatabaseRelease, &db).status, ADBC_STATUS_OK);
}

TEST_F(CApiTest, TheSecretNeverReachesTheLogFile) {
  const std::string secret = "log-secret-7f3a9c";
  // The emulator accepts this key pair, so initialisation and the handshake succeed with the
  // secret in use.
  emu().configure({{"credentials", {{"log-access-key", secret}}}});
  auto options = database_strings();
  options["zerv.db.access_key"] = "log-access-key";
  options["zerv.db.secret_key"] = secret;
  AdbcDatabase db{};
  auto o = api.init_database(db, options);
  ASSERT_EQ(o.status, ADBC_STATUS_OK) << o.message;
  // After initialisation the option events are logged.
  ASSERT_EQ(
      api.run(api->DatabaseSetOption, &db, "zerv.db.secret_key", secret.c_str()).status,
      ADBC_STATUS_OK);
  AdbcConnection conn{};
  o = api.init_connection(conn, db, {{"adbc.connection.autocommit", "false"}});
  ASSERT_EQ(o.status, ADBC_STATUS_OK) << o.message;
  EXPECT_EQ(api.run(api->ConnectionRelease, &conn).status, ADBC_STATUS_OK);
  EXPECT_EQ(api.run(api->DatabaseRelease, &db).status, ADBC_STATUS_OK);

  const std::string log = written_log();
  // The secret must not appear anywhere in the log, while the events that carry it must appear in
  // redacted form.
  EXPECT_EQ(log.find(secret), std::string::npos);
  EXPECT_THAT(log,
              HasSubstr("adbc_driver_verodo::adbc::database: AdbcDatabase::set_option "
                        "key=Other(\"zerv.db.secret_key\") value=\"<REDACTED>\""));
  EXPECT_THAT(
      log,
      HasSubstr("adbc_driver_verodo::adbc::connection: "
                "AdbcDatabase::new_connection_with_opts "
                "access_key=Some(AccessKeyId(\"log-access-key\")) "
                "secret_key=Some(SecretAccessKey(\"<REDACTED>\")) endpoint=Some(Url("));
  // The drop events show the connection and driver were released and logged before the file was
  // read.
  EXPECT_THAT(log,
              HasSubstr("adbc_driver_verodo::adbc::connection: ZervConnection::drop"));
  EXPECT_THAT(log, HasSubstr("adbc_driver_verodo::adbc::driver: ZervDriver::drop"));
}

// A secret set with a type the driver refuses, or on an object that has no such
// option, is still a secret: neither the error text nor the log shows it.
TEST_F(CApiTest, AWrongTypedSecretIsNeverEchoed) {
  const char* const key = "zerv.db.secret_key";
  const std::string text = "TOP-SECRET-b81d";
  const std::vector<uint8_t> bytes(text.begin(), text.end());
  const int64_t number = 736491028375;
  // Each value is distinctive enough to be found if echoed anywhere in an error or the log.
  const double fraction = 9182.736455;
  // Every form in which the value could show: as text, as its byte list, as a number.
  const std::vector<std::string> forms = {text, "84, 79, 80, 45", "736491028375",
                                          "9182.73"};
  // Every call checked here must fail, and no form of the secret may appear in its message.
  auto expect_hidden = [&](const Outcome& o) {
    EXPECT_NE(o.status, ADBC_STATUS_OK);
    for (const auto& form : forms) EXPECT_EQ(o.message.find(form), std::string::npos);
  };
  // Each typed setter on the database: refused at once after initialisation, and
  // at initialisation when staged before it.
  using Setter = std::function<Outcome(AdbcDatabase&)>;
  const Setter setters[] = {
      [&](AdbcDatabase& db) {
        return api.run(api->DatabaseSetOptionBytes, &db, key, bytes.data(), bytes.size());
      },
      [&](AdbcDatabase& db) {
        return api.run(api->DatabaseSetOptionInt, &db, key, number);
      },
      [&](AdbcDatabase& db) {
        return api.run(api->DatabaseSetOptionDouble, &db, key, fraction);
      },
  };
  for (const auto& set : setters) {
    AdbcDatabase db{};
    ASSERT_EQ(api.init_database(db, database_strings()).status, ADBC_STATUS_OK);
    // Set after initialisation, a wrongly typed secret is refused at once, with the value shown
    // only as <REDACTED>.
    Outcome o = set(db);
    expect_hidden(o);
    EXPECT_EQ(o.status, ADBC_STATUS_INVALID_ARGUMENT);
    EXPECT_THAT(o.message, HasSubstr("value = \"<REDACTED>\""));
    EXPECT_EQ(api.run(api->DatabaseRelease, &db).status, ADBC_STATUS_OK);

    AdbcDatabase staged{};
    ASSERT_EQ(api.run(api->DatabaseNew, &staged).status, ADBC_STATUS_OK);
    // Staged before initialisation, the same setter is accepted, and the failure only surfaces at
    // DatabaseInit, again without echoing the value.
    ASSERT_EQ(set(staged).status, ADBC_STATUS_OK);
    expect_hidden(api.run(api->DatabaseInit, &staged));
    EXPECT_EQ(api.run(api->DatabaseRelease, &staged).status, ADBC_STATUS_OK);
  }

  // Set on a connection or a statement by mistake.
  AdbcDatabase db{};
  ASSERT_EQ(api.init_database(db, database_strings()).status, ADBC_STATUS_OK);
  AdbcConnection staged{};
  // The database-only key staged on a connection makes connection initialisation fail without
  // echoing the value.
  expect_hidden(api.init_connection(staged, db, {{key, text}}));
  EXPECT_EQ(api.run(api->ConnectionRelease, &staged).status, ADBC_STATUS_OK);
  AdbcConnection conn{};
  ASSERT_EQ(api.init_connection(conn, db).status, ADBC_STATUS_OK);
  expect_hidden(api.run(api->ConnectionSetOption, &conn, key, text.c_str()));
  expect_hidden(
      api.run(api->ConnectionSetOptionBytes, &conn, key, bytes.data(), bytes.size()));
  expect_hidden(api.run(api->ConnectionSetOptionInt, &conn, key, number));
  AdbcStatement stmt{};
  ASSERT_EQ(api.run(api->StatementNew, &conn, &stmt).status, ADBC_STATUS_OK);
  // On a statement the key is also refused, and the log still shows only the redacted form.
  expect_hidden(api.run(api->StatementSetOption, &stmt, key, text.c_str()));
  expect_hidden(api.run(api->StatementSetOptionDouble, &stmt, key, fraction));
  EXPECT_EQ(api.run(api->StatementRelease, &stmt).status, ADBC_STATUS_OK);
  EXPECT_EQ(api.run(api->ConnectionRelease, &conn).status, ADBC_STATUS_OK);
  EXPECT_EQ(api.run(api->DatabaseRelease, &db).status, ADBC_STATUS_OK);

  const std::string log = written_log();
  for (const auto& form : forms) EXPECT_EQ(log.find(form), std::string::npos) << form;
  EXPECT_THAT(log,
              HasSubstr("AdbcStatement::set_option key=Other(\"zerv.db.secret_key\") "
                        "value=\"<REDACTED>\""));
}

TEST_F(CApiTest, ConcurrentDatabaseInitialisations) {
  constexpr int kThreads = 4;
  // Each slot is pre-filled with UNKNOWN, so a thread that never records an outcome fails the
  // check.
  std::vector<Outcome> outcomes(kThreads, Outcome{ADBC_STATUS_UNKNOWN, ""});
  std::vector<std::thread> threads;
  const auto options = database_strings();
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Each thread fills its own function table through the entry point, so driver set-up also
      // runs concurrently.
      CApi local;
      AdbcDatabase db{};
      AdbcConnection conn{};
      outcomes[i] = local.init_database(db, options);
      if (outcomes[i].status == ADBC_STATUS_OK)
        outcomes[i] = local.init_connection(conn, db);
      // Handles are released only if their New call set private_data, since a thread may have
      // stopped early after a failure.
      if (conn.private_data) local->ConnectionRelease(&conn, nullptr);
      if (db.private_data) local->DatabaseRelease(&db, nullptr);
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& o : outcomes) EXPECT_EQ(o.status, ADBC_STATUS_OK) << o.message;
}

}  // namespace
}  // namespace adbc
