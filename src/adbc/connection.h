// The ADBC connection after AdbcConnectionInit: auto-commit and session
// parameters, statements, explicit commit and rollback, and release (which rolls
// back an open manual transaction).
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "capi/objects.h"
#include "protocol/src/lib.h"
#include "protocol/src/messages/handshake.h"
#include "protocol/src/messages/query.h"
#include "src/adbc/shared_transaction_context.h"
#include "src/client/provider.h"
#include "src/named_thread.h"
#include "util/debug.h"

namespace adbc::connection {

using SessionParameters = protocol::messages::query::SessionParameters;

// The single catalog this driver exposes.
inline constexpr std::string_view kCatalogName = "verodo";

// The refusal text of a catalog argument other than ours; `shown` is the
// argument as the calling operation prints it.
std::string unknown_catalog_message(std::string_view shown);

class ZervConnection final : public capi::Connection {
 public:
  // What connection set-up hands over.
  struct Parts {
    client::provider::ClientProvider client_provider;
    shared_transaction_context::SharedTransactionManager tx;
    protocol::messages::handshake::GetCapabilitiesResponse server_capabilities;
    bool was_initialized_with_external_txid = false;
    bool duckdb_conversion = false;
    std::optional<std::string> default_bucket;
    // Where the readers of the connection's queries leave their threads.
    named_thread::SharedReleasedThreads released_threads = nullptr;
  };
  explicit ZervConnection(Parts parts);
  // Release: rolls back an open manual transaction; a failure is only logged.
  ~ZervConnection() override;

  // "true" or "false", exactly.
  static capi::Result<bool> parse_autocommit_option_value(const capi::OptionValue& value);
  // A String holding a decimal transaction id.
  static capi::Result<protocol::TxId> parse_external_txid_option_value(
      const capi::OptionValue& value);

  capi::Done set_option(capi::ConnectionOptionKey key, capi::OptionValue value) override;
  capi::Result<std::string> get_option_string(
      const capi::ConnectionOptionKey& key) override;
  capi::Result<std::vector<uint8_t>> get_option_bytes(
      const capi::ConnectionOptionKey& key) override;
  capi::Result<int64_t> get_option_int(const capi::ConnectionOptionKey& key) override;
  capi::Result<double> get_option_double(const capi::ConnectionOptionKey& key) override;

  capi::Result<std::unique_ptr<capi::Statement>> new_statement() override;
  capi::Done commit() override;
  capi::Done rollback() override;
  capi::Done cancel() override;
  capi::Result<capi::OwnedStream> read_partition(
      std::span<const uint8_t> partition) override;

  // Catalog and statistics calls (metadata.h, statistics.h).
  capi::Result<capi::OwnedStream> get_info(
      std::optional<std::vector<uint32_t>> codes) override;
  capi::Result<capi::OwnedStream> get_objects(capi::GetObjectsRequest request) override;
  capi::Result<capi::OwnedSchema> get_table_schema(std::optional<std::string> catalog,
                                                   std::optional<std::string> db_schema,
                                                   std::string table_name) override;
  capi::Result<capi::OwnedStream> get_table_types() override;
  capi::Result<capi::OwnedStream> get_statistics(std::optional<std::string> catalog,
                                                 std::optional<std::string> db_schema,
                                                 std::optional<std::string> table_name,
                                                 bool approximate) override;
  capi::Result<capi::OwnedStream> get_statistic_names() override;

  // Marks the connection as used (statements, catalog calls): from then on its
  // transaction policy is fixed.
  void mark_used() { was_used_.exchange(true); }

  const client::provider::ClientProvider& client_provider() const {
    return client_provider_;
  }
  const shared_transaction_context::SharedTransactionManager& tx() const { return tx_; }
  const SessionParameters& session_parameters() const { return session_parameters_; }
  const protocol::messages::handshake::GetCapabilitiesResponse& server_capabilities()
      const {
    return server_capabilities_;
  }
  bool was_used() const { return was_used_.load(); }
  bool duckdb_conversion() const { return duckdb_conversion_; }
  const std::optional<std::string>& default_bucket() const { return default_bucket_; }

  friend void debug_fmt(util::DebugWriter& w, const ZervConnection& c);

 private:
  capi::Done set_autocommit(const capi::OptionValue& value);
  capi::Done set_session_parameter(const std::string& key,
                                   const capi::OptionValue& value);

  client::provider::ClientProvider client_provider_;
  shared_transaction_context::SharedTransactionManager tx_;
  SessionParameters session_parameters_;
  protocol::messages::handshake::GetCapabilitiesResponse server_capabilities_;
  std::atomic<bool> was_used_{false};
  bool was_initialized_with_external_txid_;
  bool duckdb_conversion_;
  std::optional<std::string> default_bucket_;
  named_thread::SharedReleasedThreads released_threads_;
};

}  // namespace adbc::connection
