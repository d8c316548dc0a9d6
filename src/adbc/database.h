// The ADBC database: the connection settings (endpoint, credentials, default
// bucket, retry settings) and the set-up of each connection against the server.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "capi/objects.h"
#include "protocol/src/lib.h"
#include "protocol/src/messages/handshake.h"
#include "src/adbc/background_ends.h"
#include "src/adbc/driver.h"
#include "src/client/http/client.h"
#include "src/client/zerv/client.h"
#include "src/client/zerv/retry.h"
#include "src/named_thread.h"
#include "util/debug.h"

namespace adbc::database {

// An absolute URL as the URL library normalised it.
struct EndpointUrl {
  std::string text;

  // Parses `text`; the error is the URL library's text.
  static util::Result<EndpointUrl, std::string> parse(const std::string& text);

  // Url("http://host:1234/")
  friend void debug_fmt(util::DebugWriter& w, const EndpointUrl& u) {
    w.tuple("Url").value(u.text).finish();
  }
};

// The options a connection takes at initialisation.
struct ConnectionOptions {
  std::optional<bool> autocommit;
  std::optional<std::string> end_user;
  std::optional<protocol::TxId> external_txid;
  bool duckdb_conversion = false;

  // Reads the staged options in their order; the first refusal wins.
  static capi::Result<ConnectionOptions> from_staged(
      const capi::ConnectionOptions& staged);

  friend void debug_fmt(util::DebugWriter& w, const ConnectionOptions& o) {
    w.record("ConnectionOptions")
        .field("autocommit", o.autocommit)
        .field("end_user", o.end_user)
        .field("external_txid", o.external_txid)
        .field("duckdb_conversion", o.duckdb_conversion)
        .finish();
  }
};

// A retry option: Int >= 0, or a String of decimal digits (optional "+").
capi::Result<uint64_t> parse_non_negative_int_option(std::string_view key,
                                                     const capi::OptionValue& value);

// The lowest server release this driver works with.
inline constexpr std::string_view kServerVersionRequirement = ">=5.4";

class ZervDatabase final : public capi::Database {
 public:
  // The defaults, then every staged option; the first option error is returned.
  static capi::Result<std::unique_ptr<ZervDatabase>> create(
      const capi::DatabaseOptions& options, const driver::DriverVersion& driver_version);

  capi::Done set_option(capi::DatabaseOptionKey key, capi::OptionValue value) override;
  capi::Result<std::string> get_option_string(
      const capi::DatabaseOptionKey& key) override;
  capi::Result<std::vector<uint8_t>> get_option_bytes(
      const capi::DatabaseOptionKey& key) override;
  capi::Result<int64_t> get_option_int(const capi::DatabaseOptionKey& key) override;
  capi::Result<double> get_option_double(const capi::DatabaseOptionKey& key) override;

  capi::Result<std::unique_ptr<capi::Connection>> new_connection_with_opts(
      capi::ConnectionOptions options) override;

  capi::Done set_option_internal(const capi::DatabaseOptionKey& key,
                                 const capi::OptionValue& value);

  // The capabilities of the server behind `client`, refused below release 5.4.
  static capi::Result<protocol::messages::handshake::GetCapabilitiesResponse>
  get_server_capabilities(const client::zerv::Client& client);

  const std::optional<client::http::AccessKeyId>& access_key() const {
    return access_key_;
  }
  const std::optional<EndpointUrl>& endpoint() const { return endpoint_; }
  const std::optional<std::string>& default_bucket() const { return default_bucket_; }
  const client::zerv::ExponentialBackoffRetryConfig& retry_config() const {
    return retry_config_;
  }

 private:
  explicit ZervDatabase(const driver::DriverVersion& driver_version);

  std::optional<client::http::AccessKeyId> access_key_;
  std::optional<client::http::SecretAccessKey> secret_key_;
  std::optional<EndpointUrl> endpoint_;
  std::optional<std::string> default_bucket_;
  client::zerv::ExponentialBackoffRetryConfig retry_config_;
  std::string driver_version_;
  // The threads that the database's query readers let run on; the last of the
  // database and its results to go waits for them.
  named_thread::SharedReleasedThreads released_threads_;
  // What the database's operations could not end themselves; the last of the
  // database and its connections, statements and results to go waits for it.
  background_ends::SharedBackgroundEnds ends_;
};

}  // namespace adbc::database
