// The server operations of the API client: handshake, transactions, tables, rows
// and finish-query.
#include "protocol/src/messages/transaction.h"
#include "src/client/zerv/client.h"

namespace client::zerv {
namespace {

namespace handshake = protocol::messages::handshake;
namespace transaction = protocol::messages::transaction;
using protocol::semver::Version;

// Uses the same target name as the other files' helpers; this instance belongs to this file only.
const std::string& log_target() {
  static const std::string target = logging::target("client::zerv");
  return target;
}

// The lowest releases that answer the two capability requests.
constexpr Version kPostCapabilitiesRelease{5, 6, 0};
constexpr Version kLegacyCapabilitiesRelease{5, 5, 0};

// Keeps only the error of a result, for calls whose success value the caller does not use.
template <class T>
error::Result<void> discard(error::Result<T> result) {
  if (!result.ok()) return util::Err{std::move(result).error()};
  return {};
}

}  // namespace

// Costs one request below 5.5.0 and two from 5.5.0 on; an error from the version probe is returned
// as it is.
error::Result<handshake::GetCapabilitiesResponse> Client::get_capabilities() const {
  UTIL_ASSIGN_OR_RETURN(handshake::GetVersionResponse version,
                        send(handshake::GetVersionRequest{}));
  const Version& release = version.release;
  const std::string version_field = util::debug_string(release);
  // Checked from the highest release down, because a 5.6.2 server also passes the 5.5.0 test and
  // this order sends it the POST request. A 5.5.3 server gets the legacy GET, and a 5.4.9 server
  // gets no capabilities request.
  if (release >= kPostCapabilitiesRelease) {
    logging::emit(
        logging::Level::Info, log_target(),
        "Server version supports capabilities via POST; requesting capabilities using "
        "POST",
        {{"version", version_field}});
    return send(handshake::GetCapabilitiesRequest{});
  }
  if (release >= kLegacyCapabilitiesRelease) {
    logging::emit(
        logging::Level::Info, log_target(),
        "Server version supports legacy capabilities; requesting legacy capabilities",
        {{"version", version_field}});
    return send(handshake::LegacyGetCapabilitiesRequest{});
  }
  logging::emit(
      logging::Level::Info, log_target(),
      "Server version does not support capabilities endpoint; converting version "
      "response into capabilities",
      {{"version", version_field}});
  // Makes no request: the capabilities are derived from the version reply already in hand.
  return handshake::GetCapabilitiesResponse::from(version);
}

error::Result<protocol::TxId> Client::start_transaction() const {
  // Of the reply, only the transaction id is kept.
  UTIL_ASSIGN_OR_RETURN(auto reply, send(transaction::StartTransactionRequest{}));
  return reply.txid;
}

error::Result<void> Client::commit_transaction(protocol::TxId txid) const {
  // Sent once: a transport failure is returned, not repeated.
  return discard(send(transaction::CommitTransactionRequest{txid}));
}

error::Result<void> Client::rollback_transaction(protocol::TxId txid) const {
  return discard(send(transaction::RollbackTransactionRequest{txid}));
}

error::Result<void> Client::create_table(
    const protocol::messages::table_ddl::CreateTableRequest& request) const {
  return discard(send(request));
}

error::Result<void> Client::drop_table(
    const protocol::messages::table_ddl::DropTableRequest& request) const {
  return discard(send(request));
}

error::Result<void> Client::insert_rows(
    const protocol::messages::ingest::InsertRowsRequest& request) const {
  return discard(send(request));
}

error::Result<void> Client::finish_query(
    const protocol::messages::query::FinishQueryRequest& request) const {
  // Uses send_retried's default of NetworkRetry::Always, so a failure after the request reached
  // the server is also repeated, up to the configured number of retries.
  return discard(send_retried("FinishQuery", request));
}

}  // namespace client::zerv
