// The ADBC statement: configured either for a query (SQL text and a time-out) or
// for bulk ingestion (target table, schema, mode and bound data), never both. It
// runs its queries, hands their results to the host and cancels them.
//
// One host thread uses a statement at a time, except cancel, which may come from
// any thread while another one blocks in execute or in reading the results.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "capi/objects.h"
#include "columnar/reader.h"
#include "protocol/src/messages/query.h"
#include "src/adbc/operation.h"
#include "src/adbc/query_results_reader.h"
#include "src/adbc/shared_transaction_context.h"
#include "src/client/provider.h"
#include "src/named_thread.h"
#include "src/query_state.h"
#include "src/zerv_record_batch_reader.h"
#include "util/debug.h"

namespace adbc::statement {

enum class IngestMode { Create, Append, Replace, CreateAppend };
void debug_fmt(util::DebugWriter& w, IngestMode mode);

struct IngestBuilder {
  std::optional<std::string> target_table;
  std::optional<std::string> target_db_schema;
  std::optional<IngestMode> mode;  // absent: Create
  std::unique_ptr<columnar::RecordBatchReader> bound_data;

  friend void debug_fmt(util::DebugWriter& w, const IngestBuilder& b);
};

struct QueryBuilder {
  std::optional<std::string> query;
  zerv_record_batch_reader::Options options;

  friend void debug_fmt(util::DebugWriter& w, const QueryBuilder& b) {
    w.record("QueryBuilder").field("query", b.query).field("options", b.options).finish();
  }
};

struct Unconfigured {};

// Unconfigured, Ingest(IngestBuilder { .. }) or Query(QueryBuilder { .. })
using StatementState = std::variant<Unconfigured, IngestBuilder, QueryBuilder>;
void debug_fmt(util::DebugWriter& w, const StatementState& state);

// What bind and bind_stream pass the bound reader through before keeping it.
using BoundReaderHook = std::function<std::unique_ptr<columnar::RecordBatchReader>(
    std::unique_ptr<columnar::RecordBatchReader>)>;

class ZervStatement final : public capi::Statement {
 public:
  // What a statement takes from its connection when it is created.
  struct Parts {
    // A new operation handle of the connection's manager: Manual shares the
    // connection's transaction, Auto has a slot of its own, External the id.
    shared_transaction_context::SharedTransactionManager tx;
    client::provider::ClientProvider client_provider;
    // The connection's parameters at creation; later changes do not reach it.
    protocol::messages::query::SessionParameters session_parameters;
    // Bound data goes through the DuckDB list conversion.
    bool duckdb_conversion = false;
    // Where the readers of the statement's queries leave their threads.
    named_thread::SharedReleasedThreads released_threads = nullptr;
  };
  explicit ZervStatement(Parts parts);
  // Only the statement's own handles go: a reader handed out keeps its query.
  ~ZervStatement() override;

  capi::Done set_sql_query(std::string query) override;
  capi::Done set_substrait_plan(std::vector<uint8_t> plan) override;
  capi::Done prepare() override;

  capi::Done set_option(capi::StatementOptionKey key, capi::OptionValue value) override;
  capi::Result<std::string> get_option_string(
      const capi::StatementOptionKey& key) override;
  capi::Result<std::vector<uint8_t>> get_option_bytes(
      const capi::StatementOptionKey& key) override;
  capi::Result<int64_t> get_option_int(const capi::StatementOptionKey& key) override;
  capi::Result<double> get_option_double(const capi::StatementOptionKey& key) override;

  capi::Done bind(capi::OwnedArray values, capi::OwnedSchema schema) override;
  capi::Done bind_stream(capi::OwnedStream stream) override;
  // bind_stream with a reader already in the driver's form.
  capi::Done bind_reader(std::unique_ptr<columnar::RecordBatchReader> reader);

  capi::Result<capi::OwnedStream> execute() override;
  // The results of the statement's query as the driver's reader.
  capi::Result<std::unique_ptr<query_results_reader::QueryResultsReader>> execute_query();
  capi::Result<std::optional<int64_t>> execute_update() override;
  capi::Result<capi::PartitionedResult> execute_partitions() override;
  capi::Result<capi::OwnedSchema> execute_schema() override;
  capi::Result<capi::OwnedSchema> get_parameter_schema() override;

  capi::Done cancel() override;

  const StatementState& state() const { return state_; }
  // The latest query this statement started, if any.
  std::optional<query_state::SharedQueryState> last_query() const;

 private:
  // Runs the query in `operation`; the caller tells the host its answer.
  capi::Result<std::unique_ptr<query_results_reader::QueryResultsReader>> execute_helper(
      const std::shared_ptr<operation::Operation>& operation, QueryBuilder builder);
  // A new operation, which the cancel reaches from now on: made as the host
  // enters an execution, before anything that can wait.
  std::shared_ptr<operation::Operation> begin_execution();
  capi::Result<std::unique_ptr<query_results_reader::QueryResultsReader>> run_query(
      const std::shared_ptr<operation::Operation>& operation, const QueryBuilder& builder,
      std::vector<client::zerv::Client> clients);
  // Sends the start-query request in the operation; ends the operation as failed
  // when the query cannot start.
  capi::Result<
      std::pair<protocol::messages::query::StartQueryResponse, client::zerv::Client>>
  start_query(operation::Operation& operation, protocol::TxId txid,
              const std::string& sql, std::vector<client::zerv::Client> clients);
  capi::Result<std::unique_ptr<query_results_reader::QueryResultsReader>> open_reader(
      const std::shared_ptr<operation::Operation>& operation,
      query_state::SharedQueryState state, client::zerv::Client client,
      protocol::messages::query::StartQueryResponse reply,
      zerv_record_batch_reader::Options options);
  capi::Done keep_bound_reader(std::unique_ptr<columnar::RecordBatchReader> reader);

  // The query kind, made from Unconfigured; refused on an Ingest statement.
  capi::Result<QueryBuilder*> query_builder();
  // The ingestion kind, made from Unconfigured; refused on a Query statement.
  capi::Result<IngestBuilder*> ingest_builder();

  const client::provider::ClientProvider client_provider_;
  const protocol::messages::query::SessionParameters session_parameters_;
  const BoundReaderHook bound_reader_hook_;
  const named_thread::SharedReleasedThreads released_threads_;
  StatementState state_;

  // The connection's transaction manager, whose operation handles the
  // executions run in.
  const shared_transaction_context::SharedTransactionManager transactions_;

  // Guards the handles that cancel reads from another thread.
  mutable std::mutex query_mutex_;
  std::shared_ptr<operation::Operation> operation_;          // guarded
  std::optional<query_state::SharedQueryState> last_query_;  // guarded
};

}  // namespace adbc::statement
