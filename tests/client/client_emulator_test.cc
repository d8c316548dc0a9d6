// The server client against the emulator, which checks every signature with its
// own implementation and logs every request it sees.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "columnar/ipc/reader.h"
#include "logging/subscriber.h"
#include "protocol/src/messages/ingest.h"
#include "src/client/provider.h"
#include "src/client/query_aware_client.h"
#include "src/client/start_query_client.h"
#include "src/client/zerv/client.h"
#include "tests/support/emulator.h"
#include "tests/support/emulator_client.h"
#include "tests/support/emulator_suite.h"
#include "tests/support/loopback_listener.h"
#include "tests/support/scoped_env.h"

namespace client {
namespace {

using namespace std::chrono_literals;
using error::Error;
using protocol::TableRef;
using protocol::TxId;
using test_support::Emulator;
using test_support::EmulatorOptions;
namespace query = protocol::messages::query;
namespace data = protocol::messages::data;

// Both helpers pass the same {3, 1ms} argument, so a client from make_client and one built from
// settings_for(...) with zerv::Client::create start from identical settings. Tests that must
// change a setting before creation use settings_for.
zerv::ClientSettings settings_for(const std::string& endpoint) {
  return test_support::emulator_client_settings(endpoint, {3, 1ms});
}

zerv::Client make_client(const std::string& endpoint) {
  return test_support::emulator_client(endpoint, {3, 1ms});
}

// Returns the "kind" of each logged request in log order, so comparing it with an expected vector
// checks both which requests were sent and their order.
std::vector<std::string> kinds(const nlohmann::json& log) {
  std::vector<std::string> out;
  for (const auto& entry : log) out.push_back(entry["kind"]);
  return out;
}

// Each test starts from a reset emulator, so assertions on exact request counts and logged order
// see only that test's traffic.
class ClientEmulatorTest : public test_support::EmulatorSuite {
 protected:
  void SetUp() override { emu().reset(); }

  // Each call builds a new client against the emulator's endpoint. Tests call it once and keep the
  // result when copies or shared state matter.
  zerv::Client client() const { return make_client(emu().endpoint()); }
};

// The table maps a reported release to the requests one get_capabilities call sends. 5.6.0 and
// later ask for "capabilities", any 5.5.x asks for "capabilities-legacy", and 5.4.9 stops after
// "version". The "5.10.0" row requires a numeric comparison: compared as text, "5.10.0" would sort
// below "5.6.0".
TEST_F(ClientEmulatorTest, HandshakeChoosesCapabilityRequestByRelease) {
  struct Case {
    const char* release;
    std::vector<std::string> kinds;
  };
  const Case cases[] = {
      {"5.6.0", {"version", "capabilities"}},
      {"5.10.0", {"version", "capabilities"}},
      {"5.5.17", {"version", "capabilities-legacy"}},
      {"5.5.0", {"version", "capabilities-legacy"}},
      {"5.4.9", {"version"}},
  };
  // One client serves every case. Each call logs a fresh "version" request after the reset, so the
  // request choice follows the release reported on that call.
  const auto c = client();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.release);
    // Reset before configure clears the previous case's log and release, so kinds() sees only this
    // call's requests.
    emu().reset();
    emu().configure({{"release", tc.release}});
    auto caps = c.get_capabilities();
    ASSERT_TRUE(caps.ok()) << caps.error().to_string();
    EXPECT_EQ(caps->release.to_string(), tc.release);
    EXPECT_EQ(kinds(emu().requests()), tc.kinds);
    // When only the version was asked for, the capability fields must keep their empty defaults:
    // hash 0, no session options and no VIPs.
    if (tc.kinds.size() == 1) {
      EXPECT_EQ(caps->features_hash, 0u);
      EXPECT_FALSE(caps->supports_session_options);
      EXPECT_TRUE(caps->vips_per_cnode.empty());
    }
  }
}

TEST_F(ClientEmulatorTest, FixedHeadersAreSent) {
  auto c = client();
  // A common header is added to every later request, so the single logged request must carry it as
  // "end-user".
  ASSERT_TRUE(c.http().set_common_header(protocol::http::Header::EndUser, "alice").ok());
  ASSERT_TRUE(c.start_transaction().ok());
  const auto log = emu().requests();
  // start_transaction is expected to send exactly one request, so log[0] is that request.
  ASSERT_EQ(log.size(), 1u);
  const auto& headers = log[0]["headers"];
  EXPECT_EQ(headers["host"], "host");
  EXPECT_EQ(headers["tabular-api-version-id"], "1");
  EXPECT_EQ(headers["tabular-client-name"], "DivodiRiduDuzodo-0.0.32");
  EXPECT_EQ(headers["end-user"], "alice");
  // The client never adds an Expect header, even though it sets others of its own.
  EXPECT_FALSE(headers.contains("expect"));
  EXPECT_EQ(log[0]["rawPath"], "/");
}

// The raw path is signed while the URL carries it percent-encoded where a path
// cannot hold a character; the emulator checks the signature on its own.
TEST_F(ClientEmulatorTest, PathsWithSpecialCharactersAreSignedAsGiven) {
  // The transaction comes from the client itself, so the start-transaction request is also signed
  // and checked. Any signature mismatch in the loop would make table_exists fail rather than
  // return false.
  const auto c = client();
  const TxId tx = *c.start_transaction();
  // The cases cover a space, a query and fragment delimiter, a literal percent sign that must not
  // be decoded, non-ASCII UTF-8 bytes, and a dot-segment that must not be collapsed.
  for (const char* schema :
       {"bkt/a b", "bkt/q?x#y", "bkt/%41", "bkt/\xc3\xa9t\xc3\xa9", "bkt/../x"}) {
    SCOPED_TRACE(schema);
    auto exists = c.table_exists(tx, TableRef{schema, "t"});
    ASSERT_TRUE(exists.ok()) << exists.error().to_string();
    EXPECT_FALSE(*exists);
  }
}

// Client creation does not contact the server, so a wrong secret surfaces only on the first signed
// request, which the emulator rejects.
TEST_F(ClientEmulatorTest, WrongSecretIsAServerError) {
  auto settings = settings_for(emu().endpoint());
  settings.auth.secret_access_key.value = "wrong";
  auto c = zerv::Client::create(settings);
  ASSERT_TRUE(c.ok());
  auto tx = c->start_transaction();
  ASSERT_FALSE(tx.ok());
  EXPECT_EQ(tx.error().kind(), Error::Kind::Server);
  EXPECT_EQ(tx.error().adbc_status(), 9);
  // rfind with position 0 matches only at the start, so this checks that the message begins with
  // the request name followed by a newline.
  EXPECT_EQ(tx.error().to_string().rfind("Request StartTransactionRequest failed\n", 0),
            0u);
  // The secret never shows in the client's debug form.
  EXPECT_EQ(util::debug_string(*c).find("wrong"), std::string::npos);
  // The debug form still names the field, showing the placeholder in place of the value.
  EXPECT_NE(util::debug_string(*c).find("SecretAccessKey(\"<REDACTED>\")"),
            std::string::npos);
}

TEST_F(ClientEmulatorTest, TransactionsTablesAndListings) {
  // Schemas and the table are created through the emulator's control and SQL paths, which keeps
  // the setup out of the client's calls.
  emu().control_json("POST", "/schemas", {{"name", "bkt/s1"}});
  emu().control_json("POST", "/schemas", {{"name", "bkt/s2"}});
  emu().sql("CREATE TABLE \"bkt/s1\".t1 (a INTEGER, b VARCHAR)");
  const auto c = client();
  auto tx = c.start_transaction();
  ASSERT_TRUE(tx.ok()) << tx.error().to_string();

  auto schemas = c.list_schemas(*tx, "bkt/", std::nullopt);
  ASSERT_TRUE(schemas.ok()) << schemas.error().to_string();
  EXPECT_EQ(*schemas, (std::vector<std::string>{"bkt/s1", "bkt/s2"}));

  auto tables = c.list_tables(*tx, "bkt/s1");
  ASSERT_TRUE(tables.ok()) << tables.error().to_string();
  EXPECT_EQ(*tables, std::vector<std::string>{"t1"});

  // Unlike table_exists, which takes a TableRef, list_columns takes the schema and table joined
  // into one path.
  auto columns = c.list_columns(*tx, "bkt/s1/t1");
  ASSERT_TRUE(columns.ok()) << columns.error().to_string();
  // The returned schema must mirror the CREATE TABLE above: two fields, with "a" first.
  ASSERT_EQ((*columns)->num_fields(), 2);
  EXPECT_EQ((*columns)->field(0)->name(), "a");

  auto exists = c.table_exists(*tx, TableRef{"bkt/s1", "t1"});
  ASSERT_TRUE(exists.ok()) << exists.error().to_string();
  EXPECT_TRUE(*exists);
  auto missing = c.table_exists(*tx, TableRef{"bkt/s1", "nope"});
  ASSERT_TRUE(missing.ok()) << missing.error().to_string();
  EXPECT_FALSE(*missing);

  // The drop happens inside the transaction, and the commit must then succeed for the same txid.
  ASSERT_TRUE(c.drop_table({*tx, TableRef{"bkt/s1", "t1"}}).ok());
  ASSERT_TRUE(c.commit_transaction(*tx).ok());
  // The commit request carries the transaction id as a decimal string in the tabular-txid header.
  EXPECT_EQ(emu().requests("commit")[0]["headers"]["tabular-txid"],
            std::to_string(tx->value));
}

// With pageSize 1 and three schemas, the client must follow the next-key chain for three requests.
// The first request starts at key "0".
TEST_F(ClientEmulatorTest, ListingsFollowPagesAndStopWhenTheServerLoops) {
  for (const char* name : {"bkt/a", "bkt/b", "bkt/c"}) {
    emu().control_json("POST", "/schemas", {{"name", name}});
  }
  emu().configure({{"pageSize", 1}});
  const auto c = client();
  const TxId tx = *c.start_transaction();
  auto schemas = c.list_schemas(tx, "bkt/", std::nullopt);
  ASSERT_TRUE(schemas.ok()) << schemas.error().to_string();
  EXPECT_EQ(schemas->size(), 3u);
  const auto pages = emu().requests("list-schemas");
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0]["headers"]["tabular-next-key"], "0");

  // With every page marked truncated and the key not moving, the client must detect the lack of
  // progress and fail with InvalidResponse instead of requesting forever.
  emu().configure({{"listingAlwaysTruncated", true}});
  auto looping = c.list_schemas(tx, "bkt/", std::nullopt);
  ASSERT_FALSE(looping.ok());
  EXPECT_EQ(looping.error().kind(), Error::Kind::InvalidResponse);
  EXPECT_NE(looping.error().to_string().find("Listing did not advance"),
            std::string::npos)
      << looping.error().to_string();
}

// CR or LF in a header value is refused before anything is sent. The common header fails with ADBC
// status 5, and a listing argument that travels in a header fails with InvalidArgument.
TEST_F(ClientEmulatorTest, HeaderValuesWithLineBreaksAreRefused) {
  auto c = client();
  auto common =
      c.http().set_common_header(protocol::http::Header::EndUser, "a\r\nX-Evil: 1");
  ASSERT_FALSE(common.ok());
  EXPECT_EQ(common.error().adbc_status(), 5);
  // TxId{0} is never checked by the server because the request is refused locally; the empty log
  // below proves nothing went out.
  auto listing = c.list_schemas(TxId{0}, "bkt/", std::string("p\nX-Evil: 1"));
  ASSERT_FALSE(listing.ok());
  EXPECT_EQ(listing.error().kind(), Error::Kind::InvalidArgument);
  EXPECT_TRUE(emu().requests().empty());
}

TEST_F(ClientEmulatorTest, CopiesRotateOverOneEndpointList) {
  const auto base = client();
  // clone_with_endpoints makes an HTTP layer that rotates over the given hosts. A client built on
  // it, and every copy of that client, draw from one shared rotation.
  auto group = base.http().clone_with_endpoints({"127.0.0.1", "127.0.0.2", "127.0.0.3"});
  ASSERT_TRUE(group.ok());
  // In the six calls, first and copy alternate, and the logged local addresses still run .1, .2,
  // .3, .1, .2, .3. That sequence only holds if both advance the same counter.
  const zerv::Client first(*group, base.retry_config());
  const zerv::Client copy = first;  // same rotation group
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(first.start_transaction().ok());
    ASSERT_TRUE(copy.start_transaction().ok());
  }
  // A further clone starts its own group at its first endpoint.
  auto other = base.http().clone_with_endpoints({"127.0.0.3", "127.0.0.1"});
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(zerv::Client(*other, base.retry_config()).start_transaction().ok());

  std::vector<std::string> addresses;
  for (const auto& entry : emu().requests()) addresses.push_back(entry["localAddress"]);
  const std::vector<std::string> expected = {"127.0.0.1", "127.0.0.2", "127.0.0.3",
                                             "127.0.0.1", "127.0.0.2", "127.0.0.3",
                                             "127.0.0.3"};
  EXPECT_EQ(addresses, expected);

  // A host with a space and a slash is rejected when the clone is made, and the message starts
  // with the offending host. An empty list is rejected with a fixed message.
  auto bad = base.http().clone_with_endpoints({"bad host/x"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string().rfind("Invalid URL host 'bad host/x': ", 0), 0u);
  EXPECT_EQ(base.http().clone_with_endpoints({}).error().to_string(),
            "At least one endpoint must be provided");
}

TEST_F(ClientEmulatorTest, ConnectionsAreReusedAcrossRequestsAndThreads) {
  const auto c = client();
  std::vector<std::thread> threads;
  // Four threads each make 25 capability calls. Each call logs a version and a capabilities
  // request, giving the 4 × 25 × 2 = 200 entries asserted below.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([c] {
      for (int i = 0; i < 25; ++i) EXPECT_TRUE(c.get_capabilities().ok());
    });
  }
  for (auto& t : threads) t.join();
  // The capabilities request must not run twice, so it goes out on a connection of
  // its own; every version probe reuses a connection an earlier request opened.
  const auto log = emu().requests();
  ASSERT_EQ(log.size(), 200u);
  std::set<int> connections;
  for (const auto& entry : log) connections.insert(entry["connectionId"].get<int>());
  // The 100 capabilities requests may each open a connection. The other 8 allowed leave room for
  // only a handful of version probes to open connections, so nearly all must reuse one.
  EXPECT_LE(connections.size(), 100u + 8u);
}

TEST_F(ClientEmulatorTest, RequestsThatMustRunOnceAreNeverResent) {
  const auto c = client();
  // The target table does not exist and the results are discarded. Only the connections the ten
  // bodies travel on are measured.
  protocol::messages::ingest::InsertRowsRequest insert;
  insert.table = {"bkt/s", "t"};
  // The payload is 4096 bytes, each with value 1.
  insert.payload.assign(4096, 1);
  // Bodies stream over reused connections like any other request.
  for (int i = 0; i < 10; ++i) (void)c.insert_rows(insert);
  std::set<int> connections;
  for (const auto& entry : emu().requests("insert-rows")) {
    connections.insert(entry["connectionId"].get<int>());
  }
  // Ten 4 KiB bodies on at most two connections shows that sending a body does not stop a
  // connection from being reused.
  EXPECT_LE(connections.size(), 2u);

  // The server took the rows and closed the connection without a reply: the rows
  // may be stored, so they are not sent again.
  emu().control("DELETE", "/requests");
  emu().add_fault({{"kind", "insert-rows"}, {"action", "reset-after"}});
  auto lost = c.insert_rows(insert);
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error().kind(), Error::Kind::Network);
  // The error records that the request had been sent, and that is what stops a resend. The log
  // holds exactly one insert-rows entry.
  EXPECT_FALSE(lost.error().transport_error()->before_request_sent);
  EXPECT_EQ(emu().requests("insert-rows").size(), 1u);

  emu().control("DELETE", "/requests");
  // Commit follows the same rule: a reset after the request leaves exactly one commit in the log.
  emu().add_fault({{"kind", "commit"}, {"action", "reset-after"}});
  auto tx = c.start_transaction();
  ASSERT_TRUE(tx.ok());
  EXPECT_FALSE(c.commit_transaction(*tx).ok());
  EXPECT_EQ(emu().requests("commit").size(), 1u);
}

// Captures the calling thread's DEBUG lines of the client module.
class CapturedLog {
 public:
  // The subscriber accepts DEBUG and above and becomes the default through scope_ for the object's
  // lifetime. The callback keeps only lines mentioning the client::zerv module.
  CapturedLog()
      : subscriber_(
            logging::Filter(logging::LevelFilter::Debug),
            {logging::Layer{false,
                            [this](std::string line) {
                              // Lines from other modules are dropped, so count() sees only the
                              // client's own messages.
                              if (line.find("client::zerv") != std::string::npos) {
                                lines_.push_back(std::move(line));
                              }
                            },
                            {}}}),
        scope_(subscriber_) {}

  // Counts captured lines that contain the text at least once, not the total number of
  // occurrences.
  size_t count(std::string_view text) const {
    return std::count_if(lines_.begin(), lines_.end(), [&](const std::string& line) {
      return line.find(text) != std::string::npos;
    });
  }

 private:
  // Declared before subscriber_ and scope_, so lines_ is built first and destroyed last. The
  // callback writing into it never outlives it.
  std::vector<std::string> lines_;
  logging::Subscriber subscriber_;
  logging::ScopedDefault scope_;
};

TEST_F(ClientEmulatorTest, Ipv4HostNamesConnectWithoutDns) {
  const std::string netloc = "ipv4-127-0-0-2:" + std::to_string(emu().port());
  {
    CapturedLog log;
    ASSERT_TRUE(make_client("http://" + netloc).start_transaction().ok());
    EXPECT_EQ(emu().requests()[0]["localAddress"], "127.0.0.2");
    EXPECT_EQ(log.count("Attempting domain resolution. netloc=" + netloc +
                        " self.try_zerv_domain_resolution=true"),
              1u);
    EXPECT_EQ(log.count("Failed to resolve via ZERV resolution"), 0u);
  }
  {
    // With the name-based mapping turned off, the host goes to standard DNS and cannot be found.
    // max_retry_attempts 0 keeps it to one attempt, so the DNS failure is logged exactly once.
    CapturedLog log;
    auto settings = settings_for("http://" + netloc);
    settings.try_zerv_domain_resolution = false;
    settings.retry_config.max_retry_attempts = 0;
    auto tx = zerv::Client::create(settings)->start_transaction();
    ASSERT_FALSE(tx.ok());
    EXPECT_EQ(tx.error().kind(), Error::Kind::Network);
    // The failure is a Network error with ADBC status 10.
    EXPECT_EQ(tx.error().adbc_status(), 10);
    EXPECT_EQ(log.count("self.try_zerv_domain_resolution=false"), 1u);
    EXPECT_EQ(log.count("Failed to resolve via ZERV resolution"), 0u);
    EXPECT_EQ(log.count("Failed to resolve via standard DNS."), 1u);
  }
  {
    // A name outside the rule: the fallback is announced, then DNS answers.
    CapturedLog log;
    // localhost does not match the "ipv4-" form, so the mapping announces its fallback and DNS
    // answers. EXPECT_GE allows for more than one connection being resolved during the call.
    ASSERT_TRUE(make_client("http://localhost:" + std::to_string(emu().port()))
                    .get_capabilities()
                    .ok());
    EXPECT_GE(
        log.count("Failed to resolve via ZERV resolution. Will attempt dns resolution"),
        1u);
  }
}

TEST_F(ClientEmulatorTest, StatisticsRetrySlowDownButNotOtherErrors) {
  emu().sql("CREATE SCHEMA IF NOT EXISTS \"bkt/s\"");
  emu().sql("CREATE TABLE \"bkt/s\".t (a INTEGER)");
  const auto c = client();
  const TxId tx = *c.start_transaction();
  // Two SlowDown replies and then success give 3 table-stats requests, showing that statistics
  // retry on SlowDown.
  emu().add_fault({{"kind", "table-stats"}, {"action", "slowdown"}, {"times", 2}});
  auto stats = c.get_table_statistics(tx, TableRef{"bkt/s", "t"});
  ASSERT_TRUE(stats.ok()) << stats.error().to_string();
  EXPECT_EQ(emu().requests("table-stats").size(), 3u);

  // Faults and the log are cleared one at a time, keeping tx and the table for the next call.
  emu().control("DELETE", "/faults");
  emu().control("DELETE", "/requests");
  // A 500 InternalError is not retried for statistics, so only one request is logged.
  emu().add_fault({{"kind", "table-stats"},
                   {"action", "error"},
                   {"status", 500},
                   {"code", "InternalError"}});
  auto failed = c.get_table_statistics(tx, TableRef{"bkt/s", "t"});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), Error::Kind::Server);
  EXPECT_EQ(emu().requests("table-stats").size(), 1u);

  // The operations without retry give up after one SlowDown.
  emu().reset();
  // start_transaction does not retry at all: one SlowDown ends the call after a single request.
  emu().add_fault({{"kind", "start-transaction"}, {"action", "slowdown"}});
  EXPECT_FALSE(c.start_transaction().ok());
  EXPECT_EQ(emu().requests("start-transaction").size(), 1u);
}

// Starts a transaction for the query outside the request log.
query::StartQueryRequest select_one(const Emulator& emu) {
  // The txid arrives as a JSON string and is parsed with std::stoull, which throws if the text is
  // not a number.
  query::StartQueryRequest request;
  request.txid = TxId{
      std::stoull(emu.control_json("POST", "/transactions")["txid"].get<std::string>())};
  request.query = "SELECT 1 AS x";
  return request;
}

TEST_F(ClientEmulatorTest,
       StartQueryMovesToTheNextEnvironmentAndNeverResendsASentRequest) {
  const auto base = client();
  // Each environment is pinned to one loopback address, so the logged local address shows which
  // environment served each attempt.
  auto env_a = base.http().clone_with_endpoints({"127.0.0.1"});
  auto env_b = base.http().clone_with_endpoints({"127.0.0.2"});
  const start_query_client::StartQueryClient starter(
      {zerv::Client(*env_a, base.retry_config()),
       zerv::Client(*env_b, base.retry_config())});

  // Three SlowDowns make four attempts alternating .1, .2, .1, .2. The fourth, on .2, succeeds,
  // and started->second is the client that ran it.
  emu().add_fault({{"kind", "start-query"}, {"action", "slowdown"}, {"times", 3}});
  auto started = starter.start_query(select_one(emu()));
  ASSERT_TRUE(started.ok()) << started.error().to_string();
  std::vector<std::string> addresses;
  for (const auto& e : emu().requests("start-query"))
    addresses.push_back(e["localAddress"]);
  EXPECT_EQ(addresses, (std::vector<std::string>{"127.0.0.1", "127.0.0.2", "127.0.0.1",
                                                 "127.0.0.2"}));
  EXPECT_EQ(started->second.http().endpoints()[0].host, "127.0.0.2");

  // A connection reset after the request went out: the statement may have run, so
  // it is not sent again.
  emu().reset();
  // A reset after sending fails with Network on the first environment. The second environment is
  // not tried, so one start-query is logged.
  emu().add_fault({{"kind", "start-query"}, {"action", "reset"}});
  auto reset = starter.start_query(select_one(emu()));
  ASSERT_FALSE(reset.ok());
  EXPECT_EQ(reset.error().kind(), Error::Kind::Network);
  EXPECT_EQ(emu().requests("start-query").size(), 1u);

  // A refused connection cannot have reached the server: the next environment runs it.
  emu().reset();
  const start_query_client::StartQueryClient with_dead_env(
      {make_client("http://127.0.0.1:1"), zerv::Client(*env_b, base.retry_config())});
  auto recovered = with_dead_env.start_query(select_one(emu()));
  ASSERT_TRUE(recovered.ok()) << recovered.error().to_string();
  EXPECT_EQ(emu().requests("start-query").size(), 1u);
}

TEST_F(ClientEmulatorTest, StopCheckRunsBeforeEveryQueryAwareAttempt) {
  const auto c = client();
  auto started = start_query_client::StartQueryClient({c}).start_query(select_one(emu()));
  ASSERT_TRUE(started.ok()) << started.error().to_string();
  const auto query_id = started->first.status.query_id;
  // The shared state tracks this query. invalidate() and poison_for_testing() below change what
  // every call through aware sees.
  query_state::SharedQueryState state(query_id);
  const query_aware_client::QueryAwareClient aware(c, state);

  // Retries go on while the query runs.
  emu().add_fault({{"kind", "query-status"}, {"action", "reset"}});
  auto status = aware.get_query_status({query_id});
  ASSERT_TRUE(status.ok()) << status.error().to_string();
  EXPECT_EQ(emu().requests("query-status").size(), 2u);

  // The query ends between two attempts: the retry sends nothing.
  emu().reset();
  emu().add_fault({{"kind", "query-status"}, {"action", "slowdown"}});
  // The sleeper runs in place of the back-off wait. It invalidates the state between the SlowDown
  // reply and the retry, so the stop check before the retry fails with Internal and sends nothing.
  const zerv::Sleeper invalidate_while_sleeping = [&](std::chrono::nanoseconds) {
    ASSERT_TRUE(state.invalidate().ok());
  };
  auto stopped = aware.get_query_status({query_id}, invalidate_while_sleeping);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().kind(), Error::Kind::Internal);
  EXPECT_EQ(stopped.error().to_string(), "Query canceled: Query invalidated");
  EXPECT_EQ(emu().requests("query-status").size(), 1u);

  // Already finished: no request at all.
  data::GetDataRequest get_data;
  get_data.query_id = query_id;
  // With the state already invalidated, get_data fails with ADBC status 9 before any get-data
  // request. finish_data returns the same cancel text.
  auto no_data = aware.get_data(get_data);
  ASSERT_FALSE(no_data.ok());
  EXPECT_EQ(no_data.error().adbc_status(), 9);
  EXPECT_TRUE(emu().requests("get-data").empty());
  EXPECT_EQ(aware.finish_data({query_id, {}}).error().to_string(),
            "Query canceled: Query invalidated");

  // A poisoned state lock makes the stop check itself fail, with the lock-failure message.
  state.poison_for_testing();
  EXPECT_EQ(aware.early_retry_stop_check().error().to_string(),
            "Failed to acquire QueryState lock - some other thread that held it probably "
            "crushed");
}

// Runs a query to its first ticket and returns the data request for it.
data::GetDataRequest first_ticket(const Emulator& emu, const zerv::Client& c,
                                  const query_aware_client::QueryAwareClient& aware,
                                  const std::string& sql) {
  // select_one supplies a transaction made through the control path. Only its query text is
  // replaced.
  auto request = select_one(emu);
  request.query = sql;
  auto started = start_query_client::StartQueryClient({c}).start_query(request);
  EXPECT_TRUE(started.ok()) << started.error().to_string();
  data::GetDataRequest get_data;
  get_data.query_id = started->first.status.query_id;
  // The 5s timeout set here is carried by the returned request into the caller's get_data calls.
  get_data.timeout = 5s;
  // Polls status up to 200 times, 5 ms apart, until the first ticket appears. If none appears, the
  // test is marked failed and the request is returned without a ticket.
  for (int poll = 0; poll < 200; ++poll) {
    auto status = aware.get_query_status({get_data.query_id});
    EXPECT_TRUE(status.ok()) << status.error().to_string();
    if (!status->status.tickets.empty()) {
      get_data.ticket_id = status->status.tickets[0].ticket_id;
      return get_data;
    }
    std::this_thread::sleep_for(5ms);
  }
  ADD_FAILURE() << "no ticket";
  return get_data;
}

TEST_F(ClientEmulatorTest, StreamsDataRepliesAsTheyArrive) {
  // Large batches and chunks make the body span many megabytes, so a client that buffered it whole
  // would stand out from one that streams.
  emu().configure({{"rowsPerBatch", 65536}, {"batchesPerChunk", 64}});
  const auto c = client();
  // The reply is read on another thread than the one that sent the request.
  query_state::SharedQueryState state(query::QueryId{});
  const query_aware_client::QueryAwareClient aware(c, state);
  const auto get_data =
      first_ticket(emu(), c, aware, "SELECT range AS x FROM range(2000000)");
  auto reply = aware.get_data(get_data);
  ASSERT_TRUE(reply.ok()) << reply.error().to_string();
  size_t total = 0;
  size_t reads = 0;
  // A read of 0 marks the end of the body. Any read error stops the thread through the assertion.
  std::thread reader([&] {
    std::vector<uint8_t> buffer(64 * 1024);
    while (true) {
      auto got = reply->batches_reader->read_some(buffer.data(), buffer.size());
      ASSERT_TRUE(got.ok()) << got.error().message;
      if (*got == 0) break;
      total += *got;
      ++reads;
    }
  });
  reader.join();
  // Two million 64-bit values, in many small reads rather than one buffered body.
  EXPECT_GT(total, 16'000'000u);
  EXPECT_GT(reads, 100u);

  // A reply cut in the middle of its body fails the read, not the request.
  emu().add_fault({{"kind", "get-data"}, {"action", "reset-mid-body"}});
  auto cut = aware.get_data(get_data);
  // The cut may land before the reply headers are handled, failing get_data with Read, or inside
  // the body, failing a later read_some. Both outcomes are accepted.
  if (cut.ok()) {
    std::vector<uint8_t> buffer(64 * 1024);
    // got starts at 1 so the loop runs at least once. It stops on the first error or on end of
    // body.
    util::Result<size_t, util::IoError> got = size_t{1};
    while (got.ok() && *got > 0)
      got = cut->batches_reader->read_some(buffer.data(), buffer.size());
    EXPECT_FALSE(got.ok());
  } else {
    EXPECT_EQ(cut.error().kind(), Error::Kind::Read) << cut.error().to_string();
  }
}

// However a data body is read (a byte at a time, in odd sizes, or in reads far
// larger than what has arrived), each byte comes out once, in order.
TEST_F(ClientEmulatorTest, DataBodiesReadTheSameInReadsOfAnySize) {
  // 50,000 rows per batch and 8 batches per chunk keep the body a few megabytes, small enough to
  // fetch it five times.
  emu().configure({{"rowsPerBatch", 50000}, {"batchesPerChunk", 8}});
  const auto c = client();
  query_state::SharedQueryState state(query::QueryId{});
  const query_aware_client::QueryAwareClient aware(c, state);
  const auto get_data =
      first_ticket(emu(), c, aware, "SELECT range AS x FROM range(200000)");
  // Read sizes, repeated to the end of the body.
  const std::vector<std::vector<size_t>> patterns = {
      {64 * 1024}, {1}, {7, 4093}, {8, 300, 1 << 20}, {32 << 20}};
  // The buffer is 32 MiB so the largest requested size fits.
  std::vector<uint8_t> buffer(32 << 20);
  std::vector<uint8_t> reference;
  for (const auto& pattern : patterns) {
    // The same ticket is fetched again for every pattern, so all bodies must be byte-identical.
    auto reply = aware.get_data(get_data);
    ASSERT_TRUE(reply.ok()) << reply.error().to_string();
    std::vector<uint8_t> body;
    for (size_t i = 0;; ++i) {
      const size_t wanted = pattern[i % pattern.size()];
      auto got = reply->batches_reader->read_some(buffer.data(), wanted);
      ASSERT_TRUE(got.ok()) << got.error().message;
      if (*got == 0) break;
      // read_some may return fewer bytes than asked for, but never more.
      ASSERT_LE(*got, wanted);
      body.insert(body.end(), buffer.begin(), buffer.begin() + static_cast<long>(*got));
    }
    // The first pattern's body becomes the reference for the rest.
    if (reference.empty()) reference = body;
    EXPECT_TRUE(body == reference)
        << "read sizes " << pattern[0] << ", ...: " << body.size() << " bytes, not "
        << reference.size();
  }
  // The bytes are the ticket's batches: consecutive values of x.
  protocol::http::MemoryInputStream input(reference);
  // The bytes must parse as an IPC stream with one int64 column "x".
  auto reader = columnar::ipc::StreamReader::open_with_schema(
      columnar::schema({columnar::field("x", columnar::int64())}), input);
  int64_t rows = 0;
  std::optional<int64_t> last;
  while (true) {
    auto batch = reader->next();
    ASSERT_TRUE(batch.ok()) << batch.error().describe();
    if (!batch->has_value()) break;
    const auto& x = *(*batch)->column(0);
    for (int64_t i = 0; i < x.length; ++i) {
      // Across batch boundaries, each value must be one more than the one before it.
      if (last) {
        ASSERT_EQ(x.value<int64_t>(i), *last + 1);
      }
      last = x.value<int64_t>(i);
    }
    rows += x.length;
  }
  // At least one full batch of 50,000 rows must have come through.
  EXPECT_GE(rows, 50000);
}

TEST_F(ClientEmulatorTest, BadRepliesGiveTheirErrorKinds) {
  const auto c = client();
  // A separate listener serves as the redirect target, so an attempt to follow the redirect would
  // show up as a connection.
  const test_support::LoopbackListener elsewhere;
  ASSERT_NE(elsewhere.port(), 0);
  struct Case {
    nlohmann::json fault;
    Error::Kind kind;
    const char* text;
  };
  const Case cases[] = {
      {{{"kind", "version"}, {"action", "drop-header"}, {"header", "Server"}},
       Error::Kind::InvalidResponse,
       "Missing header 'Server'"},
      {{{"kind", "version"},
        {"action", "set-header"},
        {"header", "Server"},
        {"value", "zerv x"}},
       Error::Kind::InvalidResponse,
       "doesn't match expected pattern"},
      // Two resets: a reused connection that closes unanswered is tried once more.
      {{{"kind", "version"}, {"action", "reset"}, {"times", 2}},
       Error::Kind::Network,
       "Network error"},
      {{{"kind", "capabilities"}, {"action", "truncate-body"}},
       Error::Kind::Read,
       "Failed to read response body"},
      {{{"kind", "capabilities"}, {"action", "reset-mid-body"}},
       Error::Kind::Read,
       "Failed to read response body"},
      {{{"kind", "capabilities"}, {"action", "malformed-body"}, {"offset", 0}},
       Error::Kind::InvalidResponse,
       "Invalid server response"},
      {{{"kind", "capabilities"}, {"action", "status"}, {"status", 201}},
       Error::Kind::InvalidResponse,
       "Failed to deserialize server error from xml"},
      // Whole, but ended only by the close: it cannot be told from a cut reply.
      {{{"kind", "capabilities"}, {"action", "close-delimited"}},
       Error::Kind::InvalidResponse,
       "neither a Content-Length nor chunked framing"},
      {{{"kind", "version"}, {"action", "close-delimited"}},
       Error::Kind::InvalidResponse,
       "neither a Content-Length nor chunked framing"},
      {{{"kind", "capabilities"}, {"action", "bad-chunk"}},
       Error::Kind::Read,
       "Failed to read response body"},
      {{{"kind", "capabilities"}, {"action", "error-body"}, {"code", "InternalError"}},
       Error::Kind::InvalidResponse,
       "Invalid server response"},
      // Never followed: the signed request goes to the configured endpoint only.
      {{{"kind", "capabilities"},
        {"action", "redirect"},
        {"location", "http://" + elsewhere.origin() + "/?query-engine-capabilities="}},
       Error::Kind::InvalidResponse,
       "Failed to deserialize server error from xml"},
  };
  // Each case resets the emulator, installs one fault and makes one get_capabilities call. Both
  // the error kind and a fragment of its text must match.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.fault.dump());
    emu().reset();
    emu().add_fault(tc.fault);
    auto caps = c.get_capabilities();
    ASSERT_FALSE(caps.ok());
    EXPECT_EQ(caps.error().kind(), tc.kind) << caps.error().to_string();
    EXPECT_NE(caps.error().to_string().find(tc.text), std::string::npos)
        << caps.error().to_string();
  }
  // No case, including the redirect, ever connected to the other listener.
  EXPECT_FALSE(elsewhere.was_connected());
}

// Only HTTP and HTTPS are spoken, whatever the endpoint says: another scheme fails
// before any connection is made.
TEST_F(ClientEmulatorTest, OnlyHttpIsSpoken) {
  const test_support::LoopbackListener listener;
  ASSERT_NE(listener.port(), 0);
  // Creation accepts these schemes. The call must then fail as Network, and the listener confirms
  // no connection was opened.
  for (const std::string scheme : {"dict", "gopher", "ftp", "telnet"}) {
    SCOPED_TRACE(scheme);
    auto c = zerv::Client::create(settings_for(scheme + "://" + listener.origin()));
    ASSERT_TRUE(c.ok()) << c.error().to_string();
    auto caps = c->get_capabilities();
    ASSERT_FALSE(caps.ok());
    EXPECT_EQ(caps.error().kind(), Error::Kind::Network) << caps.error().to_string();
  }
  EXPECT_FALSE(listener.was_connected());
}

// An access key that cannot go into the Authorization header is refused when the
// client is made, without its value in the text.
TEST_F(ClientEmulatorTest, UnsendableAccessKeyIsRefusedAtCreation) {
  for (const std::string& key :
       {std::string("key\nX-Evil: 1"), std::string("key\r"), std::string("k\0y", 3)}) {
    auto settings = settings_for(emu().endpoint());
    settings.auth.access_key_id.value = key;
    auto c = zerv::Client::create(settings);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().kind(), Error::Kind::InvalidArgument);
    // The message is fixed and does not echo the rejected key.
    EXPECT_EQ(c.error().to_string(),
              "Invalid access key: it must not contain a line break or NUL character");
  }
  // Every key was refused at creation, so the emulator saw no request.
  EXPECT_TRUE(emu().requests().empty());
}

// ---- TLS ----

using test_support::ScopedEnv;

TEST(ClientTls, TrustsOnlyTheConfiguredRoots) {
  EmulatorOptions options;
  options.tls = true;
  Emulator emulator(options);
  {
    // SSL_CERT_FILE names the emulator's CA file, which lets its self-signed certificate verify.
    ScopedEnv file("SSL_CERT_FILE", emulator.ca_file());
    auto caps = make_client(emulator.endpoint()).get_capabilities();
    EXPECT_TRUE(caps.ok()) << caps.error().to_string();
    // An "ipv4-" name connects without DNS and is still the name the certificate
    // is checked against.
    auto by_name =
        make_client("https://ipv4-127-0-0-1:" + std::to_string(emulator.port()))
            .get_capabilities();
    EXPECT_TRUE(by_name.ok()) << by_name.error().to_string();
  }
  {
    // The platform's roots do not know the emulator's self-signed certificate.
    auto settings = settings_for(emulator.endpoint());
    // With no retries, the certificate failure ends the call after one attempt, as a Network
    // error.
    settings.retry_config.max_retry_attempts = 0;
    auto caps = zerv::Client::create(settings)->get_capabilities();
    ASSERT_FALSE(caps.ok());
    EXPECT_EQ(caps.error().kind(), Error::Kind::Network);
  }
  {
    // The CA copy goes into its own directory for SSL_CERT_DIR. overwrite_existing lets reruns
    // that share the temp directory copy over an earlier file.
    const std::string dir = ::testing::TempDir() + "client-roots";
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(emulator.ca_file(), dir + "/emulator.pem",
                               std::filesystem::copy_options::overwrite_existing);
    ScopedEnv directory("SSL_CERT_DIR", dir);
    auto caps = make_client(emulator.endpoint()).get_capabilities();
    EXPECT_TRUE(caps.ok()) << caps.error().to_string();
  }
  {
    const std::string corrupt = ::testing::TempDir() + "corrupt-roots.pem";
    // The PEM markers are present but the body does not decode, so loading the roots fails.
    std::ofstream(corrupt) << "-----BEGIN CERTIFICATE-----\nnot base64 at all!\n"
                              "-----END CERTIFICATE-----\n";
    ScopedEnv file("SSL_CERT_FILE", corrupt);
    // Roots are loaded when the client is made, so creation itself fails with Internal and a fixed
    // message.
    auto client = zerv::Client::create(settings_for(emulator.endpoint()));
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.error().kind(), Error::Kind::Internal);
    EXPECT_EQ(client.error().to_string(), "Failed to load platform certificates");
  }
}

}  // namespace
}  // namespace client
