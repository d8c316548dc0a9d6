/*
 * Turns database options into the settings a client needs (endpoint, access and secret key, retry
 * limits, default bucket) and opens connections from them. new_connection_with_opts checks the
 * required options and the header-bound values, creates a client, runs the capability handshake
 * and the minimum-version check, and only then reads the staged connection options. It then adds
 * the end-user header, moves the client into a provider spread over the server's vips, and picks
 * the transaction policy. Every connection shares the database's released-threads holder and
 * background ends, which the constructor creates with their wait bounds.
 */
#include "src/adbc/database.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <charconv>
#include <cstdlib>

#include "logging/log.h"
#include "protocol/src/utf8.h"
#include "src/adbc/bounds.h"
#include "src/adbc/client_error.h"
#include "src/adbc/connection.h"
#include "src/adbc/error.h"
#include "src/adbc/secret_option.h"
#include "src/client/provider.h"

namespace adbc::database {

namespace {

constexpr std::string_view kTarget = LOGGING_TARGET("adbc::database");
constexpr std::string_view kConnectionTarget = LOGGING_TARGET("adbc::connection");

constexpr std::string_view kEndpointKey = "zerv.db.endpoint";
constexpr std::string_view kDefaultBucketKey = "zerv.db.default_bucket";
constexpr std::string_view kAccessKeyKey = "zerv.db.access_key";
constexpr std::string_view kSecretKeyKey = secret_option::kKey;
constexpr std::string_view kMaxAttemptsKey = "zerv.db.retry.max_attempts";
constexpr std::string_view kInitialDelayKey = "zerv.db.retry.initial_delay_millis";

// Connection options are read from the staged set before init. The two prefixes below are
// recognised only so that session parameters given too early get their own refusal.
constexpr std::string_view kExternalTxidKey = "zerv.db.external_txid";
constexpr std::string_view kEndUserKey = "zerv.db.end_user";
constexpr std::string_view kDuckdbConversionKey = "zerv.db.duckdb_conversion";
constexpr std::string_view kSettingPrefix = "zerv.db.setting.";
constexpr std::string_view kVariablePrefix = "zerv.db.variable.";


// try_zerv_domain_resolution reads this environment variable once for each new connection.
constexpr const char* kWithoutDomainResolutionVariable =
    "ZERV_ADBC_WITHOUT_ZERV_DOMAIN_RESOLUTION";

using adbc::error::AdbcError;
using adbc::error::Status;
using capi::OptionValue;
using protocol::messages::handshake::GetCapabilitiesResponse;

util::Err<AdbcError> refuse(Status status, std::string message) {
  return util::Err{AdbcError::make(status, std::move(message))};
}

// The value as the option events show it: the secret never reaches the log.
logging::Field logged_value(const capi::DatabaseOptionKey& key,
                            const OptionValue& value) {
  return logging::debug_field("value", secret_option::ShownValue(key.text(), value));
}

// Used both for keys this database does not know and for values of the wrong kind. The key and the
// value are both shown, the value through ShownValue so a secret stays masked.
util::Err<AdbcError> unknown_option(const capi::DatabaseOptionKey& key,
                                    const OptionValue& value) {
  return refuse(
      Status::InvalidArgument,
      fmt::format("Unknown option for database (key = {}, value = {})",
                  util::debug_string(std::string(key.text())),
                  util::debug_string(secret_option::ShownValue(key.text(), value))));
}

// A credential or another value that goes out in a request header must fit on the
// header's line. The refusal names the option only: the value may be a secret.
capi::Done check_header_value(std::string_view option, std::string_view value) {
  if (client::http::is_safe_header_value(value)) return {};
  return refuse(Status::InvalidArgument,
                fmt::format("Invalid value for option '{}': it must not contain a line "
                            "break or NUL character",
                            option));
}

// Unsigned 64-bit decimal: an optional "+", then one or more ASCII digits.
std::optional<uint64_t> parse_u64(std::string_view text) {
  // Examples: "+42" gives 42. "-1", " 7" and "" fail the leading-digit test. "12abc" stops short
  // of the end and fails. "18446744073709551616" (2^64) makes from_chars report out of range and
  // fails.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  uint64_t out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

std::string version_text(const driver::DriverVersion& v) {
  return fmt::format("{}.{}.{}", v.major, v.minor, v.patch);
}

// Any value, the empty text included, switches the "ipv4-" host-name rule off;
// a value that is not UTF-8 counts as unset.
bool try_zerv_domain_resolution() {
  const char* value = std::getenv(kWithoutDomainResolutionVariable);
  return value == nullptr || !protocol::is_utf8(std::string_view(value));
}

// Derives the minimum release from kServerVersionRequirement by dropping its first two characters
// (the ">=" operator) and appending ".0", so ">=major.minor" parses as major.minor.0. If the
// result does not parse, the error is Internal.
capi::Result<protocol::semver::Version> minimum_release() {
  std::string_view requirement = kServerVersionRequirement;
  requirement.remove_prefix(2);  // ">="
  auto parsed = protocol::semver::Version::parse(std::string(requirement) + ".0");
  if (!parsed.ok()) {
    return adbc::error::context(
        capi::Result<protocol::semver::Version>(
            util::Err{adbc::error::from_source(Status::Internal, parsed.error())}),
        fmt::format("Failed to parse server version requirement which is hard codded: {}",
                    kServerVersionRequirement));
  }
  return *parsed;
}

// Reads one staged option into out. Autocommit, external txid and end user may each appear once,
// and a repeat is refused even when its value is the same.
capi::Done read_connection_option(ConnectionOptions& out,
                                  const capi::ConnectionOptionKey& key,
                                  const OptionValue& value) {
  using connection::ZervConnection;
  if (key.is(capi::ConnectionKey::AutoCommit)) {
    if (out.autocommit) {
      return refuse(Status::InvalidArgument, "autocommit option should appear only once");
    }
    UTIL_ASSIGN_OR_RETURN(bool autocommit,
                          ZervConnection::parse_autocommit_option_value(value));
    out.autocommit = autocommit;
    return {};
  }
  const std::string* text = key.other();
  if (text != nullptr && *text == kExternalTxidKey) {
    if (out.external_txid) {
      return refuse(Status::InvalidArgument,
                    "external tx option should appear only once");
    }
    UTIL_ASSIGN_OR_RETURN(protocol::TxId txid,
                          ZervConnection::parse_external_txid_option_value(value));
    out.external_txid = txid;
    return {};
  }
  if (text != nullptr && *text == kEndUserKey) {
    if (out.end_user) {
      return refuse(Status::InvalidArgument, "end_user option should appear only once");
    }
    const std::string* end_user = value.as_string();
    if (end_user == nullptr) {
      return refuse(Status::InvalidArgument,
                    "Invalid value for zerv.db.end_user option. Expected a string");
    }
    out.end_user = *end_user;
    return {};
  }
  // The key's presence alone switches conversion on; its value is never read.
  if (text != nullptr && *text == kDuckdbConversionKey) {
    out.duckdb_conversion = true;
    return {};
  }
  // These keys are accepted only by the connection's set_option after init.
  if (text != nullptr &&
      (text->starts_with(kSettingPrefix) || text->starts_with(kVariablePrefix))) {
    return refuse(Status::NotImplemented,
                  "User params are only supported after AdbcConnectionInit");
  }
  return refuse(Status::NotImplemented,
                fmt::format("Option {} is not a supported for connection",
                            util::debug_string(key)));
}

// The staged end user goes out in a header of every request, so its value is
// checked before the handshake; the other connection options are read after it.
capi::Done check_header_bound_options(const capi::ConnectionOptions& staged) {
  // Only a string end-user value is checked here. A non-string value is left to
  // read_connection_option, which refuses it after the handshake.
  for (const auto& [key, value] : staged) {
    const std::string* name = key.other();
    const std::string* text = value.as_string();
    if (name != nullptr && *name == kEndUserKey && text != nullptr) {
      UTIL_TRY(check_header_value(kEndUserKey, *text));
    }
  }
  return {};
}

capi::Result<shared_transaction_context::SharedTransactionManager> choose_policy(
    const ConnectionOptions& options, const client::provider::ClientProvider& provider,
    const background_ends::SharedBackgroundEnds& ends) {
  using shared_transaction_context::SharedTransactionManager;
  // Autocommit and an external txid exclude each other. Otherwise an external txid takes priority,
  // and its manager gets only the txid and the background ends, with no provider. Manual needs
  // autocommit to compare equal to false, and every other case is automatic.
  if (options.autocommit && options.external_txid) {
    return refuse(Status::InvalidArgument,
                  "Options 'external txid' and autocommit mode can't be set together");
  }
  if (options.external_txid)
    return SharedTransactionManager::external(*options.external_txid, ends);
  if (options.autocommit == false) return SharedTransactionManager::manual(provider, ends);
  return SharedTransactionManager::automatic(provider, ends);
}

// The scheme in lower case, as the URL library normalises it.
std::string url_scheme(CURLU* url) {
  char* text = nullptr;
  // When the URL library cannot report a scheme, the result is empty, and parse then refuses it as
  // an unsupported scheme.
  if (curl_url_get(url, CURLUPART_SCHEME, &text, 0) != CURLUE_OK) return "";
  std::string scheme(text);
  curl_free(text);
  return scheme;
}

}  // namespace

util::Result<EndpointUrl, std::string> EndpointUrl::parse(const std::string& text) {
  CURLU* url = curl_url();
  if (url == nullptr) return util::Err{std::string("out of memory")};
  // Every branch below assigns out, so the single curl_url_cleanup at the end frees the handle on
  // each path.
  util::Result<EndpointUrl, std::string> out = util::Err{std::string()};
  // With flags 0, libcurl adds no default scheme, so a URL without a scheme is refused here with
  // curl's reason.
  if (CURLUcode rc = curl_url_set(url, CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK) {
    out = util::Err{std::string(curl_url_strerror(rc))};
  } else if (auto scheme = url_scheme(url); scheme != "http" && scheme != "https") {
    out = util::Err{fmt::format(
        "unsupported scheme '{}': only http and https endpoints are supported", scheme)};
  } else {
    // The stored text is curl's normalised form of the URL, not the caller's string. curl_free
    // releases the buffer curl allocated once EndpointUrl has been built from it.
    char* normalised = nullptr;
    if (CURLUcode get = curl_url_get(url, CURLUPART_URL, &normalised, 0);
        get != CURLUE_OK) {
      out = util::Err{std::string(curl_url_strerror(get))};
    } else {
      out = EndpointUrl{normalised};
      curl_free(normalised);
    }
  }
  curl_url_cleanup(url);
  return out;
}

capi::Result<ConnectionOptions> ConnectionOptions::from_staged(
    const capi::ConnectionOptions& staged) {
  ConnectionOptions options;
  // Options are read in staging order, and the first refusal stops the whole set, so no partly
  // read options reach a connection.
  for (const auto& [key, value] : staged) {
    UTIL_TRY(read_connection_option(options, key, value));
  }
  return options;
}

capi::Result<uint64_t> parse_non_negative_int_option(std::string_view key,
                                                     const OptionValue& value) {
  constexpr std::string_view kExpected =
      "Invalid value for {}: expected a non-negative integer, got {}";
  // Examples: 5, "5" and "+5" all give 5. -1 and "-1" are refused. A double such as 5.0, or bytes,
  // fall through to the last refusal.
  if (const int64_t* number = value.as_int()) {
    if (*number >= 0) return static_cast<uint64_t>(*number);
    return refuse(Status::InvalidArgument,
                  fmt::format(fmt::runtime(kExpected), key, *number));
  }
  if (const std::string* text = value.as_string()) {
    if (std::optional<uint64_t> parsed = parse_u64(*text)) return *parsed;
    return refuse(Status::InvalidArgument,
                  fmt::format(fmt::runtime(kExpected), key, util::debug_string(*text)));
  }
  return refuse(
      Status::InvalidArgument,
      fmt::format("Invalid value for {}: expected a non-negative integer or string, "
                  "got {}",
                  key, util::debug_string(value)));
}

// The released-threads holder and the background ends are created once here, with their wait
// bounds. Every connection this database opens shares them.
ZervDatabase::ZervDatabase(const driver::DriverVersion& driver_version)
    : driver_version_(version_text(driver_version)),
      released_threads_(
          std::make_shared<named_thread::ReleasedThreads>(bounds::kReleasedThreadsWait)),
      ends_(std::make_shared<background_ends::BackgroundEnds>(bounds::kReleaseWait)) {}

capi::Result<std::unique_ptr<ZervDatabase>> ZervDatabase::create(
    const capi::DatabaseOptions& options, const driver::DriverVersion& driver_version) {
  std::unique_ptr<ZervDatabase> database(new ZervDatabase(driver_version));
  // Options given at creation go through set_option_internal in order, without the info log of
  // set_option. The first refusal returns early, and the partly built database is destroyed with
  // it.
  for (const auto& [key, value] : options) {
    UTIL_TRY(database->set_option_internal(key, value));
  }
  return database;
}

capi::Done ZervDatabase::set_option(capi::DatabaseOptionKey key, OptionValue value) {
  LOGGING_INFO(kTarget, "AdbcDatabase::set_option", logging::debug_field("key", key),
               logged_value(key, value));
  return set_option_internal(key, value);
}

capi::Done ZervDatabase::set_option_internal(const capi::DatabaseOptionKey& key,
                                             const OptionValue& value) {
  LOGGING_DEBUG(kTarget, "Setting database option", logging::debug_field("key", key),
                logged_value(key, value));
  // Standard ADBC database keys are refused, so from here on the key is a driver-specific name.
  if (key.standard() != nullptr) {
    return refuse(Status::NotImplemented,
                  fmt::format("AdbcDatabaseSetOption with standard key: {}", key.name()));
  }
  const std::string& name = *key.other();
  // The two retry options are the only ones that take an integer as well as a string. A later
  // value overwrites an earlier one.
  if (name == kMaxAttemptsKey) {
    UTIL_ASSIGN_OR_RETURN(retry_config_.max_retry_attempts,
                          parse_non_negative_int_option(name, value));
    return {};
  }
  if (name == kInitialDelayKey) {
    UTIL_ASSIGN_OR_RETURN(uint64_t millis, parse_non_negative_int_option(name, value));
    // Saturate rather than overflow the nanosecond count.
    constexpr uint64_t kMaxMillis =
        static_cast<uint64_t>(std::chrono::nanoseconds::max().count()) / 1'000'000;
    // kMaxMillis is 9223372036854775807 / 1000000 = 9223372036854. Any larger value, such as 2^64
    // - 1, is clipped to it, so converting the delay to nanoseconds cannot overflow.
    retry_config_.initial_delay = std::chrono::milliseconds(std::min(millis, kMaxMillis));
    return {};
  }
  // Every remaining option is text. A non-string value is reported as an unknown option, even for
  // a known key.
  const std::string* text = value.as_string();
  if (text == nullptr) return unknown_option(key, value);
  if (name == kEndpointKey) {
    auto parsed = EndpointUrl::parse(*text);
    // A bad URL is refused with curl's reason as the source and the given text as context.
    // endpoint_ keeps its previous value.
    if (!parsed.ok()) {
      return adbc::error::context(capi::Done(util::Err{adbc::error::from_source(
                                      Status::InvalidArgument, parsed.error())}),
                                  fmt::format("Invalid endpoint url: {}", *text));
    }
    endpoint_ = std::move(*parsed);
  } else if (name == kDefaultBucketKey) {
    // The bucket is stored as given, with no check, and passed to each new connection.
    default_bucket_ = *text;
  } else if (name == kAccessKeyKey) {
    UTIL_TRY(check_header_value(name, *text));
    access_key_ = client::http::AccessKeyId{*text};
  } else if (name == kSecretKeyKey) {
    // Never sent, but signs every request: a line break in it is a pasting slip
    // that would otherwise show only as refused signatures.
    UTIL_TRY(check_header_value(name, *text));
    secret_key_ = client::http::SecretAccessKey{*text};
  } else {
    return unknown_option(key, value);
  }
  return {};
}

capi::Result<std::string> ZervDatabase::get_option_string(
    const capi::DatabaseOptionKey& key) {
  LOGGING_INFO(kTarget, "AdbcDatabase::get_option_string",
               logging::debug_field("key", key));
  return util::Err{capi::not_implemented("AdbcDatabase::get_option_string")};
}

capi::Result<std::vector<uint8_t>> ZervDatabase::get_option_bytes(
    const capi::DatabaseOptionKey& key) {
  LOGGING_INFO(kTarget, "AdbcDatabase::get_option_bytes",
               logging::debug_field("key", key));
  return util::Err{capi::not_implemented("AdbcDatabase::get_option_bytes")};
}

capi::Result<int64_t> ZervDatabase::get_option_int(const capi::DatabaseOptionKey& key) {
  LOGGING_INFO(kTarget, "AdbcDatabase::get_option_int", logging::debug_field("key", key));
  return util::Err{capi::not_implemented("AdbcDatabase::get_option_int")};
}

capi::Result<double> ZervDatabase::get_option_double(const capi::DatabaseOptionKey& key) {
  LOGGING_INFO(kTarget, "AdbcDatabase::get_option_double",
               logging::debug_field("key", key));
  return util::Err{capi::not_implemented("AdbcDatabase::get_option_double")};
}

capi::Result<GetCapabilitiesResponse> ZervDatabase::get_server_capabilities(
    const client::zerv::Client& client) {
  // The minimum is derived on each call, so a requirement that does not parse fails every
  // connection attempt with Internal.
  UTIL_ASSIGN_OR_RETURN(protocol::semver::Version minimum, minimum_release());
  auto capabilities = client.get_capabilities();
  if (!capabilities.ok()) return util::Err{to_adbc_error(capabilities.error())};
  // A release equal to the minimum is accepted.
  if (capabilities->release >= minimum) return std::move(capabilities).value();
  return refuse(
      Status::InvalidState,
      fmt::format("The minimum server version required for this driver instance is "
                  "{} while the actual server's version is {}, please migrate "
                  "accordingly",
                  kServerVersionRequirement, capabilities->release.to_string()));
}

capi::Result<std::unique_ptr<capi::Connection>> ZervDatabase::new_connection_with_opts(
    capi::ConnectionOptions staged) {
  LOGGING_INFO(kConnectionTarget, "AdbcDatabase::new_connection_with_opts",
               logging::debug_field("access_key", access_key_),
               logging::debug_field("secret_key", secret_key_),
               logging::debug_field("endpoint", endpoint_));
  // The variable is read for each connection, so a change to it affects only connections opened
  // afterwards.
  const bool domain_resolution = try_zerv_domain_resolution();

  auto missing = [](std::string_view key) {
    return refuse(Status::InvalidState,
                  fmt::format("Missing database option '{}', please set it using "
                              "AdbcDatabaseSetOption",
                              key));
  };
  // The required options are checked in this order, and only the first missing one is reported.
  // For example, with none set, the error names the access key.
  if (!access_key_) return missing(kAccessKeyKey);
  if (!secret_key_) return missing(kSecretKeyKey);
  if (!endpoint_) return missing(kEndpointKey);
  // Header values are refused before the handshake: nothing is sent with them.
  UTIL_TRY(check_header_bound_options(staged));

  client::zerv::ClientSettings settings;
  settings.auth = client::http::Auth{*access_key_, *secret_key_};
  settings.endpoint = endpoint_->text;
  settings.retry_config = retry_config_;
  settings.driver_version = driver_version_;
  settings.try_zerv_domain_resolution = domain_resolution;
  auto client = client::zerv::Client::create(settings);
  if (!client.ok()) return util::Err{to_adbc_error(client.error())};

  // The handshake comes before the connection options are read, so a bad autocommit value or a
  // repeated option is reported only after a successful round trip to the server.
  UTIL_ASSIGN_OR_RETURN(GetCapabilitiesResponse capabilities,
                        get_server_capabilities(*client));
  LOGGING_INFO(kTarget, "Zerv server version is ok",
               logging::debug_field("server_capabilities", capabilities));
  // This is only a warning. The connection still opens, and its set_session_parameter then refuses
  // every session parameter.
  if (!capabilities.supports_session_options) {
    LOGGING_WARN(
        kTarget,
        "This driver version supports user session parameters but server does not");
  }
  std::optional<std::string> default_bucket = default_bucket_;

  UTIL_ASSIGN_OR_RETURN(ConnectionOptions options,
                        ConnectionOptions::from_staged(staged));
  LOGGING_DEBUG(kTarget, "Creating a connection",
                logging::debug_field("options", options));

  // The end user is set as a common header on the client before the client is moved into the
  // provider. A failure from the HTTP layer is converted to an ADBC error.
  if (options.end_user) {
    auto added = client->http().set_common_header(protocol::http::Header::EndUser,
                                                  *options.end_user);
    if (!added.ok()) return util::Err{to_adbc_error(added.error())};
  }
  // The client is moved into the provider together with the vips_per_cnode count from the
  // handshake.
  auto provider = client::provider::ClientProvider::from_vips(
      std::move(*client), capabilities.vips_per_cnode);
  // A conflict between autocommit and external txid is refused only here, after the client exists.
  // The provider and client are then dropped with the other locals.
  UTIL_ASSIGN_OR_RETURN(auto tx, choose_policy(options, provider, ends_));

  connection::ZervConnection::Parts parts{
      .client_provider = std::move(provider),
      .tx = std::move(tx),
      .server_capabilities = std::move(capabilities),
      .was_initialized_with_external_txid = options.external_txid.has_value(),
      .duckdb_conversion = options.duckdb_conversion,
      .default_bucket = std::move(default_bucket),
      .released_threads = released_threads_,
  };
  return std::unique_ptr<capi::Connection>(
      std::make_unique<connection::ZervConnection>(std::move(parts)));
}

}  // namespace adbc::database
