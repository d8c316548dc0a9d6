// The API client of the Zerv server: the signed HTTP client plus retry settings,
// with one blocking operation per server call.
#pragma once

#include <string>
#include <utility>

#include "columnar/type.h"
#include "logging/log.h"
#include "protocol/src/lib.h"
#include "protocol/src/messages/handshake.h"
#include "protocol/src/messages/ingest.h"
#include "protocol/src/messages/mod.h"
#include "protocol/src/messages/query.h"
#include "protocol/src/messages/table_ddl.h"
#include "protocol/src/messages/table_stats.h"
#include "src/client/error.h"
#include "src/client/http/client.h"
#include "src/client/zerv/retry.h"
#include "util/debug.h"

namespace client::zerv {

struct ClientSettings {
  http::Auth auth;
  std::string endpoint;  // the configured endpoint URL
  ExponentialBackoffRetryConfig retry_config;
  std::string driver_version;
  // False when ZERV_ADBC_WITHOUT_ZERV_DOMAIN_RESOLUTION is set.
  bool try_zerv_domain_resolution = true;
};

namespace detail {
// Maps a transport failure, an unreadable or undecodable reply, or a server error
// document to the client error naming `request`, and logs the replies at TRACE.
error::Error network_error(const std::string& request, http::TransportError error);
error::Error decode_error(const std::string& request, protocol::error::Error error);
// A reply whose body ends only where the connection closed.
error::Error undelimited_body_error(const std::string& request);
bool trace_enabled();
void trace(std::string message);
}  // namespace detail

class Client {
 public:
  // Loads the platform's trusted roots (SSL_CERT_FILE and SSL_CERT_DIR replace
  // them), builds the agent with the "ipv4-" resolver and the HTTP client on the
  // configured endpoint. Errors: Internal "Failed to load platform certificates" or
  // "Failed to add certificate to client\n{}", or the HTTP client's error.
  static error::Result<Client> create(const ClientSettings& settings);

  Client(http::Client http, ExponentialBackoffRetryConfig retry_config)
      : client_(std::move(http)), retry_config_(retry_config) {}

  // One request, one reply: transport failure -> Network, unreadable body -> Read,
  // undecodable reply or a body without an explicit end -> InvalidResponse, error
  // document -> Server. No retry.
  template <protocol::messages::Request R>
  error::Result<typename R::Response> send(const R& message) const;

  // Sends through send_with_retry under `call_name` with this client's settings.
  template <protocol::messages::Request R>
  error::Result<typename R::Response> send_retried(std::string_view call_name,
                                                   const R& message) const {
    return send_with_retry(call_name, retry_config_, [&] { return send(message); });
  }

  // ---- handshake, transactions, tables, rows: one request each, never retried ----

  // The version probe, then the capabilities request that the server's release
  // answers (POST from 5.6.0, the legacy GET from 5.5.0), or below 5.5.0 the
  // probe's reply converted into capabilities.
  error::Result<protocol::messages::handshake::GetCapabilitiesResponse> get_capabilities()
      const;
  error::Result<protocol::TxId> start_transaction() const;
  error::Result<void> commit_transaction(protocol::TxId txid) const;
  error::Result<void> rollback_transaction(protocol::TxId txid) const;
  error::Result<void> create_table(
      const protocol::messages::table_ddl::CreateTableRequest& request) const;
  error::Result<void> drop_table(
      const protocol::messages::table_ddl::DropTableRequest& request) const;
  error::Result<void> insert_rows(
      const protocol::messages::ingest::InsertRowsRequest& request) const;

  // ---- listings (paged, never retried) and statistics ----

  // Each schema name with `path` put in front of it.
  error::Result<std::vector<std::string>> list_schemas(
      protocol::TxId txid, std::string path,
      std::optional<std::string> name_prefix) const;
  error::Result<std::vector<std::string>> list_tables(protocol::TxId txid,
                                                      std::string path) const;
  // The listed fields as a schema without metadata.
  error::Result<columnar::SchemaPtr> list_columns(protocol::TxId txid,
                                                  std::string path) const;
  // Retried under "GetTableStats".
  error::Result<protocol::messages::table_stats::TableStats> get_table_statistics(
      protocol::TxId txid, protocol::TableRef table) const;
  // False for a NoSuchKey server error; every other error is returned.
  error::Result<bool> table_exists(protocol::TxId txid, protocol::TableRef table) const;

  // ---- queries ----

  // Retried under "FinishQuery", without a stop check.
  error::Result<void> finish_query(
      const protocol::messages::query::FinishQueryRequest& request) const;

  http::Client& http() { return client_; }
  const http::Client& http() const { return client_; }
  const ExponentialBackoffRetryConfig& retry_config() const { return retry_config_; }

  friend void debug_fmt(util::DebugWriter& w, const Client& c) {
    w.record("Client")
        .field("client", c.client_)
        .field("retry_config", c.retry_config_)
        .finish();
  }

 private:
  http::Client client_;
  ExponentialBackoffRetryConfig retry_config_;
};

template <protocol::messages::Request R>
error::Result<typename R::Response> Client::send(const R& message) const {
  // The request's name is made only when a failure is reported.
  auto name = [&message] { return util::debug_string(message); };
  if (detail::trace_enabled()) detail::trace("Sending request: " + name());

  const protocol::http::Request request = message.serialize();
  if (auto checked = client_.check_header_values(request); !checked.ok()) {
    return util::Err{error::Error::invalid_argument("Request " + name() + " failed\n" +
                                                    checked.error().to_string())};
  }
  auto reply = client_.send(request);
  if (!reply.ok())
    return util::Err{detail::network_error(name(), std::move(reply).error())};
  if (!http::has_delimited_body(reply->response)) {
    return util::Err{detail::undelimited_body_error(name())};
  }

  auto classified =
      protocol::messages::deserialize_response_for<R>(std::move(reply->response));
  if (!classified.ok())
    return util::Err{detail::decode_error(name(), std::move(classified).error())};
  if (detail::trace_enabled())
    detail::trace("Got response: " + util::debug_string(*classified));
  if (classified->is_error()) {
    return util::Err{error::Error::server(name(), std::move(*classified).server_error())};
  }
  return std::move(*classified).value();
}

}  // namespace client::zerv
