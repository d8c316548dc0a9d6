// Option tables of the database (before and after initialisation), of the
// connection at initialisation and of the connection afterwards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "src/adbc/connection.h"
#include "src/adbc/database.h"
#include "tests/adbc/test_support.h"
#include "tests/logging/capture.h"

namespace adbc {
namespace {

using adbc::error::Status;
using capi::ConnectionKey;
using capi::ConnectionOptionKey;
using capi::DatabaseKey;
using capi::DatabaseOptionKey;
using capi::OptionValue;
using connection::ZervConnection;
using database::ZervDatabase;
using protocol::messages::query::ParamValue;
using protocol::messages::query::SessionOptionScope;
using ::testing::HasSubstr;
using namespace adbc::testing;
using namespace std::chrono_literals;

// The fixed driver version passed to every ZervDatabase::create call in this file.
constexpr driver::DriverVersion kVersion{0, 0, 32};

std::unique_ptr<ZervDatabase> database_with(const capi::DatabaseOptions& options) {
  // On failure this records a non-fatal expectation with the driver's message and returns nullptr.
  auto db = ZervDatabase::create(options, kVersion);
  EXPECT_TRUE(db.ok()) << db.error().message;
  return db.ok() ? std::move(db).value() : nullptr;
}

DatabaseOptionKey db_key(std::string_view text) {
  // Raw key text is classified here. Unrecognised keys appear later as Other("...") in messages.
  return DatabaseOptionKey::classify(text);
}
ConnectionOptionKey conn_key(std::string_view text) {
  return ConnectionOptionKey::classify(text);
}

// ---- database ----

struct RefusedDatabaseOption {
  // Raw key text, classified inside the loop. message is the exact expected error text.
  std::string key;
  OptionValue value;
  Status status;
  std::string message;
};

// Standard URI and password keys are not implemented. Known keys given the wrong value type fall
// back to "Unknown option", and the secret is redacted whatever its type. Keys are case-sensitive,
// so a capitalised endpoint key is unknown. A retry count given as text must be plain digits: a
// sign, a space, empty text and 2^64 (one past the u64 maximum) are all refused. The delay refuses
// doubles and bytes.
TEST(DatabaseOptions, RefusalsNameTheKeyAndValue) {
  const std::string attempts = "zerv.db.retry.max_attempts";
  const std::string delay = "zerv.db.retry.initial_delay_millis";
  const RefusedDatabaseOption cases[] = {
      {"uri", str("http://x"), Status::NotImplemented,
       "AdbcDatabaseSetOption with standard key: Uri"},
      {"password", str("p"), Status::NotImplemented,
       "AdbcDatabaseSetOption with standard key: Password"},
      {"zerv.db.access_key", num(5), Status::InvalidArgument,
       "Unknown option for database (key = \"zerv.db.access_key\", value = Int(5))"},
      {"zerv.db.endpoint", bytes({1}), Status::InvalidArgument,
       "Unknown option for database (key = \"zerv.db.endpoint\", value = Bytes([1]))"},
      // The secret's value is never shown, whatever its type.
      {"zerv.db.secret_key", bytes({84, 79, 80}), Status::InvalidArgument,
       "Unknown option for database (key = \"zerv.db.secret_key\", value = "
       "\"<REDACTED>\")"},
      {"zerv.db.secret_key", num(736491), Status::InvalidArgument,
       "Unknown option for database (key = \"zerv.db.secret_key\", value = "
       "\"<REDACTED>\")"},
      {"zerv.db.secret_key", dbl(91.5), Status::InvalidArgument,
       "Unknown option for database (key = \"zerv.db.secret_key\", value = "
       "\"<REDACTED>\")"},
      {"zerv.db.Endpoint", str("http://x"), Status::InvalidArgument,
       "Unknown option for database (key = \"zerv.db.Endpoint\", value = "
       "String(\"http://x\"))"},
      {attempts, str("-1"), Status::InvalidArgument,
       "Invalid value for " + attempts + ": expected a non-negative integer, got \"-1\""},
      {attempts, str(" 7"), Status::InvalidArgument,
       "Invalid value for " + attempts + ": expected a non-negative integer, got \" 7\""},
      {attempts, str(""), Status::InvalidArgument,
       "Invalid value for " + attempts + ": expected a non-negative integer, got \"\""},
      {attempts, str("+"), Status::InvalidArgument,
       "Invalid value for " + attempts + ": expected a non-negative integer, got \"+\""},
      {attempts, str("18446744073709551616"), Status::InvalidArgument,
       "Invalid value for " + attempts +
           ": expected a non-negative integer, got \"18446744073709551616\""},
      {attempts, num(-1), Status::InvalidArgument,
       "Invalid value for " + attempts + ": expected a non-negative integer, got -1"},
      {delay, dbl(2.0), Status::InvalidArgument,
       "Invalid value for " + delay +
           ": expected a non-negative integer or string, got Double(2.0)"},
      {delay, bytes({}), Status::InvalidArgument,
       "Invalid value for " + delay +
           ": expected a non-negative integer or string, got Bytes([])"},
  };
  for (const auto& c : cases) {
    // Shows the key and the debug rendering of its value when a case fails.
    SCOPED_TRACE(c.key + " = " + util::debug_string(c.value));
    // A fresh database for each case, so a previously accepted option cannot affect the result.
    auto db = database_with({});
    expect_error(db->set_option(db_key(c.key), c.value), c.status, c.message);
    // The same refusal ends creation with the option staged.
    expect_error(ZervDatabase::create({{db_key(c.key), c.value}}, kVersion), c.status,
                 c.message);
  }
}

TEST(DatabaseOptions, RetrySettings) {
  // With nothing set, there are 3 attempts and a 1 ms initial delay.
  auto defaults = database_with({});
  EXPECT_EQ(defaults->retry_config().max_retry_attempts, 3u);
  EXPECT_EQ(defaults->retry_config().initial_delay, 1ms);

  // A leading "+" is accepted as text ("+7" gives 7), although a lone "+" is refused. The integer
  // 1500 is read as milliseconds.
  auto db = database_with({{db_key("zerv.db.retry.max_attempts"), str("+7")},
                           {db_key("zerv.db.retry.initial_delay_millis"), num(1500)}});
  EXPECT_EQ(db->retry_config().max_retry_attempts, 7u);
  EXPECT_EQ(db->retry_config().initial_delay, 1500ms);

  // 18446744073709551615 (the u64 maximum) is accepted, one more is refused in the table above,
  // and 0 is allowed.
  ASSERT_TRUE(
      db->set_option(db_key("zerv.db.retry.max_attempts"), str("18446744073709551615"))
          .ok());
  EXPECT_EQ(db->retry_config().max_retry_attempts, 18446744073709551615u);
  ASSERT_TRUE(db->set_option(db_key("zerv.db.retry.max_attempts"), num(0)).ok());
  EXPECT_EQ(db->retry_config().max_retry_attempts, 0u);
}

TEST(DatabaseOptions, EndpointMustParseAndABadOneKeepsThePrevious) {
  // The endpoint is stored in parsed form, which adds a trailing slash.
  auto db = database_with({{db_key("zerv.db.endpoint"), str("http://127.0.0.1:9000")},
                           {db_key("zerv.db.default_bucket"), str("bucket")},
                           {db_key("zerv.db.access_key"), str("ak")}});
  ASSERT_TRUE(db->endpoint().has_value());
  EXPECT_EQ(db->endpoint()->text, "http://127.0.0.1:9000/");
  EXPECT_EQ(db->default_bucket(), "bucket");
  EXPECT_EQ(db->access_key()->value, "ak");

  // The message starts with the refused text and a line break; the parser's own detail follows.
  auto refused = db->set_option(db_key("zerv.db.endpoint"), str("no-scheme-here"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().status, Status::InvalidArgument);
  EXPECT_THAT(refused.error().message,
              ::testing::StartsWith("Invalid endpoint url: no-scheme-here\n    "));
  // A failed set leaves the previous endpoint in place.
  EXPECT_EQ(db->endpoint()->text, "http://127.0.0.1:9000/");
}

// Every typed getter is refused whatever the key. The message is the operation name only.
TEST(DatabaseOptions, GetOptionIsRefusedWithTheOperationName) {
  auto db = database_with({});
  const auto key = db_key("zerv.db.endpoint");
  expect_error(db->get_option_string(key), Status::NotImplemented,
               "AdbcDatabase::get_option_string");
  expect_error(db->get_option_bytes(key), Status::NotImplemented,
               "AdbcDatabase::get_option_bytes");
  expect_error(db->get_option_int(key), Status::NotImplemented,
               "AdbcDatabase::get_option_int");
  expect_error(db->get_option_double(key), Status::NotImplemented,
               "AdbcDatabase::get_option_double");
}

TEST(DatabaseOptions, TheSecretNeverReachesTheLog) {
  logging::testing::Capture capture;
  // The secret is given both at creation and by a later set, and neither value may reach the
  // captured lines.
  auto db = database_with({{db_key("zerv.db.secret_key"), str("very-secret-value")}});
  ASSERT_TRUE(db->set_option(db_key("zerv.db.secret_key"), str("another-secret")).ok());
  ASSERT_TRUE(db->set_option(db_key("zerv.db.access_key"), str("visible-key")).ok());
  // The connection event shows the credentials; set-up then stops for want of
  // an endpoint.
  EXPECT_FALSE(db->new_connection_with_opts({}).ok());

  std::string all;
  // All captured lines are joined so each check searches the whole log at once.
  for (const auto& line : capture.plain) all += line + "\n";
  EXPECT_THAT(all, HasSubstr("AdbcDatabase::set_option key=Other(\"zerv.db.secret_key\") "
                             "value=\"<REDACTED>\""));
  EXPECT_THAT(all, HasSubstr("Setting database option"));
  EXPECT_THAT(all, HasSubstr("value=String(\"visible-key\")"));
  EXPECT_THAT(all, HasSubstr("secret_key=Some(SecretAccessKey(\"<REDACTED>\"))"));
  // "secret-value" is a substring of the first secret, so this check covers it.
  EXPECT_EQ(all.find("secret-value"), std::string::npos) << all;
  EXPECT_EQ(all.find("another-secret"), std::string::npos) << all;
}

// The required options are checked in this order: access key, secret key, endpoint. Each case
// supplies everything before the expected gap, so the first missing one is named. The error comes
// from new_connection_with_opts, not from setting options, and carries InvalidState.
TEST(DatabaseOptions, MissingRequiredOptionsAreNamedInOrder) {
  struct Case {
    capi::DatabaseOptions options;
    std::string missing;
  };
  const Case cases[] = {
      {{{db_key("zerv.db.endpoint"), str("http://127.0.0.1:1")}}, "zerv.db.access_key"},
      {{{db_key("zerv.db.access_key"), str("a")}}, "zerv.db.secret_key"},
      {{{db_key("zerv.db.access_key"), str("a")},
        {db_key("zerv.db.secret_key"), str("s")}},
       "zerv.db.endpoint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.missing);
    auto db = database_with(c.options);
    expect_error(db->new_connection_with_opts({}), Status::InvalidState,
                 "Missing database option '" + c.missing +
                     "', please set it using AdbcDatabaseSetOption");
  }
}

// ---- connection options at initialisation ----

TEST(ConnectionOptionsAtInit, AcceptedValues) {
  using database::ConnectionOptions;
  // The external txid given as "+42" parses to 42, shown as 0x2a in the debug form.
  // duckdb_conversion given as Int(0) still comes out true.
  auto options = ConnectionOptions::from_staged({
      {conn_key("adbc.connection.autocommit"), str("false")},
      {conn_key("zerv.db.end_user"), str("alice")},
      {conn_key("zerv.db.external_txid"), str("+42")},
      {conn_key("zerv.db.duckdb_conversion"), num(0)},
  });
  ASSERT_TRUE(options.ok()) << options.error().message;
  EXPECT_EQ(options->autocommit, false);
  EXPECT_EQ(options->end_user, "alice");
  EXPECT_EQ(options->external_txid, protocol::TxId{42});
  EXPECT_TRUE(options->duckdb_conversion);
  EXPECT_EQ(util::debug_string(*options),
            "ConnectionOptions { autocommit: Some(false), end_user: Some(\"alice\"), "
            "external_txid: Some(TxId(0x2a)), duckdb_conversion: true }");
}

// Session parameters are refused at init. Readonly and unrecognised keys are unsupported, and
// end_user must be a string. When end_user, autocommit or external_txid is given twice, the
// duplicate is what gets reported, even when the second value ("oops") is itself invalid.
// Autocommit matching is case-sensitive, and an integer txid is refused.
TEST(ConnectionOptionsAtInit, Refusals) {
  struct Case {
    capi::ConnectionOptions staged;
    Status status;
    std::string message;
  };
  const Case cases[] = {
      {{{conn_key("zerv.db.setting.timezone"), str("UTC")}},
       Status::NotImplemented,
       "User params are only supported after AdbcConnectionInit"},
      {{{conn_key("zerv.db.variable.x"), num(1)}},
       Status::NotImplemented,
       "User params are only supported after AdbcConnectionInit"},
      {{{conn_key("adbc.connection.readonly"), str("true")}},
       Status::NotImplemented,
       "Option ReadOnly is not a supported for connection"},
      {{{conn_key("zerv.db.whatever"), str("x")}},
       Status::NotImplemented,
       "Option Other(\"zerv.db.whatever\") is not a supported for connection"},
      {{{conn_key("zerv.db.end_user"), num(1)}},
       Status::InvalidArgument,
       "Invalid value for zerv.db.end_user option. Expected a string"},
      {{{conn_key("zerv.db.end_user"), str("a")},
        {conn_key("zerv.db.end_user"), str("b")}},
       Status::InvalidArgument,
       "end_user option should appear only once"},
      {{{conn_key("adbc.connection.autocommit"), str("true")},
        {conn_key("adbc.connection.autocommit"), str("oops")}},
       Status::InvalidArgument,
       "autocommit option should appear only once"},
      {{{conn_key("zerv.db.external_txid"), str("1")},
        {conn_key("zerv.db.external_txid"), str("2")}},
       Status::InvalidArgument,
       "external tx option should appear only once"},
      {{{conn_key("adbc.connection.autocommit"), str("True")}},
       Status::InvalidArgument,
       "Invalid value for autocommit option String(\"True\"). Expected string 'true' or "
       "'false'"},
      {{{conn_key("zerv.db.external_txid"), num(42)}},
       Status::InvalidArgument,
       "Invalid value for external transaction option Int(42). Expected a string "
       "representing an integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    expect_error(database::ConnectionOptions::from_staged(c.staged), c.status, c.message);
  }
  // A text that is not a decimal id carries the parser's text.
  auto bad_id = database::ConnectionOptions::from_staged(
      {{conn_key("zerv.db.external_txid"), str("-1")}});
  ASSERT_FALSE(bad_id.ok());
  EXPECT_EQ(bad_id.error().status, Status::InvalidArgument);
  EXPECT_THAT(bad_id.error().message, ::testing::StartsWith("Failed to parse txid: "));
}

TEST(ConnectionOptionsAtInit, AutocommitValues) {
  // Only the exact lowercase strings "true" and "false" are accepted. Other cases, surrounding
  // space, numbers, doubles and bytes are all refused with the value's debug form.
  const std::pair<OptionValue, std::optional<bool>> cases[] = {
      {str("true"), true},          {str("false"), false},  {str("TRUE"), std::nullopt},
      {str(" true"), std::nullopt}, {num(1), std::nullopt}, {dbl(1.0), std::nullopt},
      {bytes({'t'}), std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(util::debug_string(value));
    auto parsed = ZervConnection::parse_autocommit_option_value(value);
    if (expected) {
      ASSERT_TRUE(parsed.ok());
      EXPECT_EQ(*parsed, *expected);
    } else {
      expect_error(parsed, Status::InvalidArgument,
                   "Invalid value for autocommit option " + util::debug_string(value) +
                       ". Expected string 'true' or 'false'");
    }
  }
}

// ---- connection options after initialisation ----

class ConnectionOptionsTest : public ::testing::Test {
 protected:
  // Building a client loads the trusted roots: share one.
  static const client::provider::ClientProvider& provider() {
    // A function-local static, built on first call and shared by every test in this fixture.
    static const client::provider::ClientProvider shared = provider_on(kNothingListens);
    return shared;
  }
  // One per test object, shared by the transaction managers that connection() builds.
  const background_ends::SharedBackgroundEnds ends_ =
      std::make_shared<background_ends::BackgroundEnds>(std::chrono::seconds(5));
  std::unique_ptr<ZervConnection> connection(bool supports_session_options = true,
                                             bool external = false) {
    // Builds a connection directly, with no server. external selects a manager bound to txid 7,
    // and the flag beside it mirrors that choice.
    ZervConnection::Parts parts{
        .client_provider = provider(),
        .tx = external
                  ? shared_transaction_context::SharedTransactionManager::external(
                        {7}, ends_)
                  : shared_transaction_context::SharedTransactionManager::automatic(
                        provider(), ends_),
        .server_capabilities = {},
        .was_initialized_with_external_txid = external,
        .duckdb_conversion = false,
        .default_bucket = std::nullopt,
    };
    // Set after the aggregate initialisation, because server_capabilities starts from its
    // value-initialised state.
    parts.server_capabilities.supports_session_options = supports_session_options;
    return std::make_unique<ZervConnection>(std::move(parts));
  }
};

// Autocommit starts as "true" and can be toggled freely until a statement exists. Invalid values
// are refused without changing it.
TEST_F(ConnectionOptionsTest, AutocommitCanBeSwitchedUntilTheConnectionIsUsed) {
  auto c = connection();
  const auto autocommit = ConnectionOptionKey(ConnectionKey::AutoCommit);
  EXPECT_EQ(*c->get_option_string(autocommit), "true");
  ASSERT_TRUE(c->set_option(autocommit, str("false")).ok());
  EXPECT_EQ(*c->get_option_string(autocommit), "false");
  EXPECT_TRUE(c->tx().is_manual());
  ASSERT_TRUE(c->set_option(autocommit, str("true")).ok());
  EXPECT_EQ(*c->get_option_string(autocommit), "true");

  expect_error(c->set_option(autocommit, str("TRUE")), Status::InvalidArgument,
               "Invalid value for autocommit option String(\"TRUE\"). Expected string "
               "'true' or 'false'");
  expect_error(c->set_option(autocommit, num(1)), Status::InvalidArgument,
               "Invalid value for autocommit option Int(1). Expected string 'true' or "
               "'false'");

  // A statement fixes the policy, even after it is gone.
  { auto statement = c->new_statement(); }
  // The refusal stands even though the statement was already destroyed. The option keeps its last
  // accepted value, "true".
  expect_error(c->set_option(autocommit, str("false")), Status::NotImplemented,
               "Autocommit can be changed after AdbcConnectionInit only if no statements "
               "were created");
  EXPECT_EQ(*c->get_option_string(autocommit), "true");
}

// A connection bound to an external transaction reports autocommit as "false", and switching it on
// is refused.
TEST_F(ConnectionOptionsTest, ExternalTransactionFixesAutocommit) {
  auto c = connection(true, /*external=*/true);
  const auto autocommit = ConnectionOptionKey(ConnectionKey::AutoCommit);
  auto refused = c->set_option(autocommit, str("true"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().status, Status::NotImplemented);
  EXPECT_THAT(refused.error().message, ::testing::StartsWith("This is a patch "));
  EXPECT_EQ(*c->get_option_string(autocommit), "false");
}

// The prefix match ignores case and the name is lowercased, so "TimeZone" becomes "timezone".
// Values keep their type: string, int64 or double. An empty name after the prefix is accepted.
// Lowercasing covers non-ASCII letters.
TEST_F(ConnectionOptionsTest, SessionParameters) {
  struct Case {
    std::string key;
    OptionValue value;
    SessionOptionScope scope;
    std::string name;
    ParamValue stored;
  };
  const Case cases[] = {
      {"ZERV.DB.SETTING.TimeZone",
       str("Europe/Paris"),
       SessionOptionScope::SessionSetting,
       "timezone",
       {std::string("Europe/Paris")}},
      {"zerv.db.variable.n",
       num(-5),
       SessionOptionScope::UserVariable,
       "n",
       {int64_t{-5}}},
      {"zerv.db.variable.f", dbl(2.5), SessionOptionScope::UserVariable, "f", {2.5}},
      {"zerv.db.setting.", num(1), SessionOptionScope::SessionSetting, "", {int64_t{1}}},
      // The Unicode mapping, not just ASCII.
      {"zerv.db.variable.ÄÖÜ",
       str("X"),
       SessionOptionScope::UserVariable,
       "äöü",
       {std::string("X")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // A fresh connection for each case, so exactly one parameter is stored.
    auto conn = connection();
    ASSERT_TRUE(conn->set_option(conn_key(c.key), c.value).ok());
    const auto& params = conn->session_parameters();
    ASSERT_EQ(params.size(), 1u);
    // Parameters are keyed by scope and lowercased name.
    auto it = params.find({c.scope, c.name});
    ASSERT_NE(it, params.end()) << util::debug_string(params);
    EXPECT_EQ(it->second, c.stored);
  }
}

TEST_F(ConnectionOptionsTest, MixedCaseKeyIsNormalisedWithAWarning) {
  logging::testing::Capture capture;
  auto conn = connection();
  // Only this key has upper-case letters, so exactly one WARN line is expected. The already
  // lowercase key logs none.
  ASSERT_TRUE(conn->set_option(conn_key("Zerv.DB.Setting.TimeZone"), str("UTC")).ok());
  ASSERT_TRUE(conn->set_option(conn_key("zerv.db.setting.x"), str("1")).ok());
  std::vector<std::string> warnings;
  for (const auto& line : capture.plain) {
    if (line.find(" WARN ") != std::string::npos) warnings.push_back(line);
  }
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0],
              HasSubstr("adbc_driver_verodo::adbc::connection: Normalizing (all "
                        "lower case) param name into: zerv.db.setting.timezone"));
  // The value keeps its case.
  EXPECT_THAT(line_with(capture.plain, "AdbcConnection::set_option"),
              HasSubstr("key=Other(\"Zerv.DB.Setting.TimeZone\") value=String(\"UTC\")"));
}

TEST_F(ConnectionOptionsTest, SameParameterTwiceKeepsTheSecondValue) {
  auto conn = connection();
  ASSERT_TRUE(conn->set_option(conn_key("zerv.db.variable.v"), num(1)).ok());
  // Lowercasing makes "VARIABLE.V" the same parameter as "variable.v", so the value 2 replaces 1.
  // The setting "v" has a different scope and is kept beside it, which gives two entries.
  ASSERT_TRUE(conn->set_option(conn_key("zerv.db.VARIABLE.V"), num(2)).ok());
  ASSERT_TRUE(conn->set_option(conn_key("zerv.db.setting.v"), num(3)).ok());
  const auto& params = conn->session_parameters();
  ASSERT_EQ(params.size(), 2u);
  EXPECT_EQ(params.at({SessionOptionScope::UserVariable, "v"}), ParamValue{int64_t{2}});
  EXPECT_EQ(params.at({SessionOptionScope::SessionSetting, "v"}), ParamValue{int64_t{3}});
}

// Other keys under the zerv.db prefix are refused with the lowercased key in the message. These
// include the bare variable prefix and the init-only options. Bytes are refused for any key, even
// one without the prefix. Standard keys other than autocommit are not implemented.
TEST_F(ConnectionOptionsTest, Refusals) {
  const std::string prefix_message =
      " should start with prefix \"zerv.db.<variable|setting>.\"";
  const std::string bytes_message =
      "AdbcConnectionSetOption for user option with bytes. If the bytes are utf8, please "
      "use a string instead";
  const std::string standard_message =
      "AdbcConnectionSetOption can be used after AdbcConnectionInit only for user params "
      "(always) and autocommit (before a statement is created, get_objects or "
      "get_table_schema is called).";
  struct Case {
    std::string key;
    OptionValue value;
    Status status;
    std::string message;
  };
  const Case cases[] = {
      {"zerv.db.variable", str("x"), Status::InvalidArgument,
       "got invalid option: zerv.db.variable" + prefix_message},
      {"Zerv.Db.End_User", str("x"), Status::InvalidArgument,
       "got invalid option: zerv.db.end_user" + prefix_message},
      {"zerv.db.external_txid", str("5"), Status::InvalidArgument,
       "got invalid option: zerv.db.external_txid" + prefix_message},
      {"zerv.db.duckdb_conversion", str("true"), Status::InvalidArgument,
       "got invalid option: zerv.db.duckdb_conversion" + prefix_message},
      {"no.prefix", bytes({1}), Status::NotImplemented, bytes_message},
      {"zerv.db.setting.x", bytes({'u'}), Status::NotImplemented, bytes_message},
      {"adbc.connection.readonly", str("true"), Status::NotImplemented, standard_message},
      {"adbc.connection.catalog", str("verodo"), Status::NotImplemented,
       standard_message},
      {"adbc.connection.db_schema", str("s"), Status::NotImplemented, standard_message},
      {"adbc.connection.transaction.isolation_level", str("x"), Status::NotImplemented,
       standard_message},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto conn = connection();
    expect_error(conn->set_option(conn_key(c.key), c.value), c.status, c.message);
    // A refused option stores nothing.
    EXPECT_TRUE(conn->session_parameters().empty());
  }
}

// Each key here would otherwise be refused or handled differently, bytes on an unprefixed key
// included. All of them get the same InvalidState refusal, so the capability check decides first.
TEST_F(ConnectionOptionsTest, ServerWithoutSessionOptionsRefusesEveryParameter) {
  const std::string message =
      "Session parameters are not supported in server version 5.4, please upgrade it";
  for (const auto& [key, value] :
       std::vector<std::pair<std::string, OptionValue>>{{"zerv.db.setting.x", str("1")},
                                                        {"zerv.db.variable.y", num(1)},
                                                        {"nothing", bytes({1})}}) {
    SCOPED_TRACE(key);
    auto conn = connection(/*supports_session_options=*/false);
    expect_error(conn->set_option(conn_key(key), value), Status::InvalidState, message);
  }
}

// Among string reads, the catalog returns its fixed name. The schema and unknown keys are refused
// with the key named. Other typed getters, cancel and read_partition are refused with their entry
// point names.
TEST_F(ConnectionOptionsTest, GetOptions) {
  auto conn = connection();
  EXPECT_EQ(*conn->get_option_string(ConnectionOptionKey(ConnectionKey::CurrentCatalog)),
            "verodo");
  expect_error(conn->get_option_string(conn_key("adbc.connection.db_schema")),
               Status::NotImplemented,
               "AdbcConnectionGetOptionString not implemented for key CurrentSchema");
  expect_error(
      conn->get_option_string(conn_key("zerv.db.x")), Status::NotImplemented,
      "AdbcConnectionGetOptionString not implemented for key Other(\"zerv.db.x\")");
  const auto key = ConnectionOptionKey(ConnectionKey::AutoCommit);
  expect_error(conn->get_option_bytes(key), Status::NotImplemented,
               "AdbcConnectionGetOptionBytes");
  expect_error(conn->get_option_int(key), Status::NotImplemented,
               "AdbcConnectionGetOptionInt");
  expect_error(conn->get_option_double(key), Status::NotImplemented,
               "AdbcConnectionGetOptionDouble");
  expect_error(conn->cancel(), Status::NotImplemented, "AdbcConnectionCancel");
  expect_error(conn->read_partition({}), Status::NotImplemented,
               "AdbcConnectionReadPartition");
}

TEST_F(ConnectionOptionsTest, NewStatementMarksTheConnectionUsed) {
  auto conn = connection();
  // The flag goes up as soon as a statement is created. In the autocommit test above, the same
  // event stops later switching.
  EXPECT_FALSE(conn->was_used());
  auto statement = conn->new_statement();
  ASSERT_TRUE(statement.ok());
  EXPECT_TRUE(conn->was_used());
}

}  // namespace
}  // namespace adbc
