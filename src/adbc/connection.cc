/*
 * Implements the ADBC connection over a client provider and a transaction manager. An option set
 * after init either switches autocommit, which replaces the manager with an automatic or manual
 * one while nothing has used the connection yet, or records a session parameter under its scope
 * and lower-cased name. Each new statement gets a fresh operation from the manager, together with
 * the provider, the session parameters and the released-threads holder. Commit and rollback close
 * the manager's transaction, and the destructor rolls back within a deadline. Catalog and
 * statistics calls are forwarded, with the connection itself, to the metadata and statistics
 * functions.
 */
#include "src/adbc/connection.h"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "logging/log.h"
#include "src/adbc/bounds.h"
#include "src/adbc/metadata.h"
#include "src/adbc/operation.h"
#include "src/adbc/secret_option.h"
#include "src/adbc/statement.h"
#include "src/adbc/statistics.h"
#include "src/client/http/agent.h"
#include "util/abort_deadline.h"

namespace adbc::connection {

namespace {

constexpr std::string_view kTarget = LOGGING_TARGET("adbc::connection");

// A session parameter is accepted only when its lower-cased key starts with one of these two
// prefixes. The prefix picks the scope and is stripped from the stored name.
constexpr std::string_view kSettingPrefix = "zerv.db.setting.";
constexpr std::string_view kVariablePrefix = "zerv.db.variable.";

using adbc::error::AdbcError;
using adbc::error::Status;
using capi::OptionValue;
using protocol::messages::query::ParamValue;
using protocol::messages::query::SessionOptionScope;
using shared_transaction_context::SharedTransactionManager;

// Builds the error branch of any capi result from a status and a message, so a refusal can be
// returned directly from functions with different success types.
util::Err<AdbcError> refuse(Status status, std::string message) {
  return util::Err{AdbcError::make(status, std::move(message))};
}

// Unicode lower-case mapping of the whole text, independent of the locale.
std::string to_lower(const std::string& text) {
  std::string out;
  icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

// Tries string, then integer, then double. Any other kind yields nothing, and the caller turns
// that into a NotImplemented refusal.
std::optional<ParamValue> param_value(const OptionValue& value) {
  if (const auto* text = value.as_string()) return ParamValue{*text};
  if (const auto* number = value.as_int()) return ParamValue{*number};
  if (const auto* number = value.as_double()) return ParamValue{*number};
  return std::nullopt;  // Bytes
}

// Turns the manager's result into the host's Done, converting a failure with to_adbc_error so that
// its status and text reach the caller.
capi::Done transaction_result(shared_transaction_context::Result<void> result) {
  if (!result.ok()) return util::Err{to_adbc_error(result.error())};
  return {};
}

}  // namespace

// Catalog operations use this to refuse any catalog other than kCatalogName, quoting the argument
// as the caller passed it.
std::string unknown_catalog_message(std::string_view shown) {
  return fmt::format("Unknown catalog '{}', only supported catalog is '{}'", shown,
                     kCatalogName);
}

ZervConnection::ZervConnection(Parts parts)
    : client_provider_(std::move(parts.client_provider)),
      tx_(std::move(parts.tx)),
      server_capabilities_(std::move(parts.server_capabilities)),
      was_initialized_with_external_txid_(parts.was_initialized_with_external_txid),
      duckdb_conversion_(parts.duckdb_conversion),
      default_bucket_(std::move(parts.default_bucket)),
      released_threads_(std::move(parts.released_threads)) {}

ZervConnection::~ZervConnection() {
  LOGGING_INFO(kTarget, "ZervConnection::drop");
  // A release must not wait on the network without bound: the rollback is given
  // up after a few seconds, and what it leaves is rolled back in the background.
  const client::http::AbortScope bounded(util::AbortDeadline::after(bounds::kReleaseWait));
  auto closed = tx_.on_close_transaction(/*rollback=*/true);
  // A destructor cannot return an error, so the failure is only logged. When the manager still
  // holds a rollback, that rollback is passed on rather than dropped.
  if (!closed.ok()) {
    LOGGING_ERROR(kTarget, "In ZervConnection::drop",
                  logging::text_field("err", closed.error().to_string()));
    // leftover_rollback yields the rollback that did not finish within the deadline. end() hands
    // it to the background ends, which the database shares, so the destructor returns without
    // waiting for it.
    if (auto rollback = tx_.leftover_rollback()) tx_.ends()->end({std::move(*rollback)});
  }
}

// Matching is case-sensitive. "TRUE", "1" or an integer value are all refused, and the value is
// echoed in the message. Database option staging uses this too, so both paths accept the same
// texts.
capi::Result<bool> ZervConnection::parse_autocommit_option_value(
    const OptionValue& value) {
  if (const std::string* text = value.as_string()) {
    if (*text == "true") return true;
    if (*text == "false") return false;
  }
  return refuse(
      Status::InvalidArgument,
      fmt::format("Invalid value for autocommit option {}. Expected string 'true' "
                  "or 'false'",
                  util::debug_string(value)));
}

// Only a string is accepted, and TxId::from_str decides which text is valid; its error text
// becomes the InvalidArgument message. Database option staging shares this parser, so a txid
// staged before init is read the same way.
capi::Result<protocol::TxId> ZervConnection::parse_external_txid_option_value(
    const OptionValue& value) {
  const std::string* text = value.as_string();
  if (text == nullptr) {
    return refuse(
        Status::InvalidArgument,
        fmt::format("Invalid value for external transaction option {}. Expected a "
                    "string representing an integer",
                    util::debug_string(value)));
  }
  auto txid = protocol::TxId::from_str(*text);
  if (!txid.ok()) return refuse(Status::InvalidArgument, txid.error().to_string());
  return *txid;
}

// The order of the checks matters. Autocommit is itself a standard key, so it is tested before
// every other standard key is refused. Any key that is not standard is taken as a session
// parameter name.
capi::Done ZervConnection::set_option(capi::ConnectionOptionKey key, OptionValue value) {
  LOGGING_INFO(
      kTarget, "AdbcConnection::set_option", logging::debug_field("key", key),
      logging::debug_field("value", secret_option::ShownValue(key.text(), value)));
  if (key.is(capi::ConnectionKey::AutoCommit)) return set_autocommit(value);
  if (key.standard() != nullptr) {
    return refuse(
        Status::NotImplemented,
        "AdbcConnectionSetOption can be used after AdbcConnectionInit only for user "
        "params (always) and autocommit (before a statement is created, get_objects "
        "or get_table_schema is called).");
  }
  return set_session_parameter(*key.other(), value);
}

capi::Done ZervConnection::set_autocommit(const OptionValue& value) {
  // mark_used sets was_used_ (on new statements and catalog calls), and nothing here clears it, so
  // autocommit is fixed after the first use.
  if (was_used_.load()) {
    return refuse(
        Status::NotImplemented,
        "Autocommit can be changed after AdbcConnectionInit only if no statements "
        "were created");
  }
  // A connection bound to an external transaction id keeps its external manager. Switching to
  // automatic or manual would replace it with a manager built from the provider.
  if (was_initialized_with_external_txid_) {
    return refuse(Status::NotImplemented,
                  "This is a patch for adbc-driver-manager behavior regarding "
                  "python-dbapi-2.0 compliance");
  }
  UTIL_ASSIGN_OR_RETURN(bool autocommit, parse_autocommit_option_value(value));
  // Nothing has used the previous manager yet, so there is nothing to close.
  tx_ = autocommit ? SharedTransactionManager::automatic(client_provider_, tx_.ends())
                   : SharedTransactionManager::manual(client_provider_, tx_.ends());
  return {};
}

capi::Done ZervConnection::set_session_parameter(const std::string& key,
                                                 const OptionValue& value) {
  // This check runs before any parsing, so on such a server every value, valid or not, gets
  // InvalidState.
  if (!server_capabilities_.supports_session_options) {
    return refuse(Status::InvalidState,
                  "Session parameters are not supported in server version 5.4, please "
                  "upgrade it");
  }
  // Example: "ZERV.DB.Setting.Timeout" becomes "zerv.db.setting.timeout", which matches the
  // setting prefix and is stored as name "timeout" with SessionSetting scope. The warning is
  // logged only when lowering changed something.
  const std::string lowered = to_lower(key);
  if (lowered != key) {
    LOGGING_WARN(kTarget, "Normalizing (all lower case) param name into: " + lowered);
  }
  std::optional<ParamValue> param = param_value(value);
  // The value kind is checked before the prefix, so a bytes value is refused as NotImplemented
  // even when its key has no valid prefix.
  if (!param) {
    return refuse(
        Status::NotImplemented,
        "AdbcConnectionSetOption for user option with bytes. If the bytes are utf8, "
        "please use a string instead");
  }
  SessionOptionScope scope;
  std::string name;
  if (lowered.starts_with(kSettingPrefix)) {
    scope = SessionOptionScope::SessionSetting;
    name = lowered.substr(kSettingPrefix.size());
  } else if (lowered.starts_with(kVariablePrefix)) {
    scope = SessionOptionScope::UserVariable;
    name = lowered.substr(kVariablePrefix.size());
  } else {
    return refuse(Status::InvalidArgument,
                  fmt::format("got invalid option: {} should start with prefix "
                              "\"zerv.db.<variable|setting>.\"",
                              lowered));
  }
  // The map is keyed by scope and name. Setting the same name again replaces the earlier value,
  // while one name under both prefixes makes two separate entries.
  session_parameters_.insert_or_assign({scope, std::move(name)}, std::move(*param));
  return {};
}

capi::Result<std::string> ZervConnection::get_option_string(
    const capi::ConnectionOptionKey& key) {
  LOGGING_INFO(kTarget, "AdbcConnection::get_option_string",
               logging::debug_field("key", key));
  // The answer comes from the live manager, so it follows any earlier set_autocommit.
  if (key.is(capi::ConnectionKey::AutoCommit))
    return std::string(tx_.is_auto() ? "true" : "false");
  // The catalog is fixed, and no option changes it.
  if (key.is(capi::ConnectionKey::CurrentCatalog)) return std::string(kCatalogName);
  return refuse(
      Status::NotImplemented,
      "AdbcConnectionGetOptionString not implemented for key " + util::debug_string(key));
}

capi::Result<std::vector<uint8_t>> ZervConnection::get_option_bytes(
    const capi::ConnectionOptionKey& key) {
  LOGGING_INFO(kTarget, "AdbcConnection::get_option_bytes",
               logging::debug_field("key", key));
  return util::Err{capi::not_implemented("AdbcConnectionGetOptionBytes")};
}

capi::Result<int64_t> ZervConnection::get_option_int(
    const capi::ConnectionOptionKey& key) {
  LOGGING_INFO(kTarget, "AdbcConnection::get_option_int",
               logging::debug_field("key", key));
  return util::Err{capi::not_implemented("AdbcConnectionGetOptionInt")};
}

capi::Result<double> ZervConnection::get_option_double(
    const capi::ConnectionOptionKey& key) {
  LOGGING_INFO(kTarget, "AdbcConnection::get_option_double",
               logging::debug_field("key", key));
  return util::Err{capi::not_implemented("AdbcConnectionGetOptionDouble")};
}

capi::Result<std::unique_ptr<capi::Statement>> ZervConnection::new_statement() {
  LOGGING_SPAN(span, logging::Level::Trace, kTarget, "new_statement",
               logging::debug_field("self", *this));
  LOGGING_INFO(kTarget, "AdbcConnection::new_statement");
  // The connection is marked before the operation is taken, so set_autocommit refuses from now on,
  // and no statement holds an operation of a manager that is later replaced.
  mark_used();
  // new_operation ties the statement's work to the current transaction manager. The statement also
  // gets the provider, the session parameters, the conversion flag and the released-threads
  // holder.
  statement::ZervStatement::Parts parts{
      .tx = tx_.new_operation(),
      .client_provider = client_provider_,
      .session_parameters = session_parameters_,
      .duckdb_conversion = duckdb_conversion_,
      .released_threads = released_threads_,
  };
  return std::unique_ptr<capi::Statement>(
      std::make_unique<statement::ZervStatement>(std::move(parts)));
}

capi::Done ZervConnection::commit() {
  LOGGING_SPAN(span, logging::Level::Trace, kTarget, "commit",
               logging::debug_field("self", *this));
  LOGGING_INFO(kTarget, "AdbcConnection::commit");
  // Closes the current transaction as a commit. transaction_result converts any failure for the
  // host.
  return transaction_result(tx_.on_close_transaction(/*rollback=*/false));
}

capi::Done ZervConnection::rollback() {
  LOGGING_INFO(kTarget, "AdbcConnection::rollback");
  // Each operation has already committed when it ended: reporting success here
  // would make the host believe its changes were undone.
  if (tx_.is_auto()) {
    return refuse(Status::InvalidState,
                  "Cannot roll back in auto-commit mode: every operation was committed "
                  "when it ended; disable auto-commit to use transactions");
  }
  return transaction_result(tx_.on_close_transaction(/*rollback=*/true));
}

capi::Done ZervConnection::cancel() {
  LOGGING_INFO(kTarget, "AdbcConnection::cancel");
  return util::Err{capi::not_implemented("AdbcConnectionCancel")};
}

capi::Result<capi::OwnedStream> ZervConnection::read_partition(
    std::span<const uint8_t> /*partition*/) {
  LOGGING_INFO(kTarget, "AdbcConnection::read_partition");
  return util::Err{capi::not_implemented("AdbcConnectionReadPartition")};
}

capi::Result<capi::OwnedStream> ZervConnection::get_info(
    std::optional<std::vector<uint32_t>> codes) {
  return metadata::get_info(*this, std::move(codes));
}

capi::Result<capi::OwnedStream> ZervConnection::get_objects(
    capi::GetObjectsRequest request) {
  return metadata::get_objects(*this, std::move(request));
}

capi::Result<capi::OwnedSchema> ZervConnection::get_table_schema(
    std::optional<std::string> catalog, std::optional<std::string> db_schema,
    std::string table_name) {
  return metadata::get_table_schema(*this, std::move(catalog), std::move(db_schema),
                                    std::move(table_name));
}

capi::Result<capi::OwnedStream> ZervConnection::get_table_types() {
  return metadata::get_table_types(*this);
}

capi::Result<capi::OwnedStream> ZervConnection::get_statistics(
    std::optional<std::string> catalog, std::optional<std::string> db_schema,
    std::optional<std::string> table_name, bool approximate) {
  return statistics::get_statistics(*this, std::move(catalog), std::move(db_schema),
                                    std::move(table_name), approximate);
}

capi::Result<capi::OwnedStream> ZervConnection::get_statistic_names() {
  return statistics::get_statistic_names();
}

// Prints every field except released_threads_. was_used_ is read atomically.
void debug_fmt(util::DebugWriter& w, const ZervConnection& c) {
  w.record("ZervConnection")
      .field("client_provider", c.client_provider_)
      .field("tx", c.tx_)
      .field("session_parameters", c.session_parameters_)
      .field("server_capabilities", c.server_capabilities_)
      .field("was_used", c.was_used_.load())
      .field("was_initialized_with_external_txid", c.was_initialized_with_external_txid_)
      .field("duckdb_conversion", c.duckdb_conversion_)
      .field("default_bucket", c.default_bucket_)
      .finish();
}

}  // namespace adbc::connection
