/*
 * Implements the ADBC 1.1.0 C function table over the driver's C++ Database, Connection and
 * Statement objects. Each handle's private_data points to a heap state: New allocates it and
 * Release takes it back out and frees it. Databases and connections keep options in a staging area
 * until Init, which builds the driver object from them and clears them; a statement receives its
 * object in StatementNew and is usable at once. Each entry that returns a status runs its body
 * through guarded, which turns an error or an escaping exception into the returned status and the
 * host's AdbcError. Calls must follow New, options, Init, operations, Release, and a statement
 * needs an initialised connection.
 */
#include "capi/driver_table.h"

#include <fmt/format.h>

#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "capi/boundary.h"
#include "capi/staging.h"

namespace capi {
namespace {

// ---- what the handles' private_data points to ----------------------------

// A database or connection before Init holds only its staged options; Init
// replaces them by the driver's object.
struct DatabaseState {
  // Options set before Init, keyed by their raw text; Init converts them and then replaces them by
  // an empty set.
  StagedOptions staged;
  // Null until Init succeeds; a non-null object is what marks the handle as initialised.
  std::unique_ptr<Database> object;
};
struct ConnectionState {
  StagedOptions staged;
  std::unique_ptr<Connection> object;
};
// No staging here: the statement's object exists from StatementNew on, so kStages is false for it
// and option calls always go to the object.
struct StatementState {
  std::unique_ptr<Statement> object;
};

// Maps each handle type to its state, its option-key type and the names used in call names and
// messages, so each template below is instantiated once per handle type.
template <class Handle>
struct Kind;
template <>
struct Kind<AdbcDatabase> {
  using State = DatabaseState;
  using Key = DatabaseOptionKey;
  static constexpr std::string_view name = "Database";
  static constexpr std::string_view argument = "database";
};
template <>
struct Kind<AdbcConnection> {
  using State = ConnectionState;
  using Key = ConnectionOptionKey;
  static constexpr std::string_view name = "Connection";
  static constexpr std::string_view argument = "connection";
};
template <>
struct Kind<AdbcStatement> {
  using State = StatementState;
  using Key = StatementOptionKey;
  static constexpr std::string_view name = "Statement";
  static constexpr std::string_view argument = "statement";
};

// True for states with a `staged` member, so for databases and connections only; used with if
// constexpr so that the staging branches are not compiled for statements.
template <class Handle>
constexpr bool kStages = requires(typename Kind<Handle>::State& s) {
  s.staged;
};

Error invalid_state(std::string message) {
  return Error::make(Status::InvalidState, std::move(message));
}

// Runs an entry whose C name is "Adbc" + the object kind + `operation`.
template <class Handle, class F>
AdbcStatusCode run(AdbcError* error, std::string_view operation, F&& body) noexcept {
  // For example run<AdbcConnection>(error, "Commit", ...) names its failures
  // "AdbcConnectionCommit".
  return guarded(error, CallName{Kind<Handle>::name, operation}, std::forward<F>(body));
}

// A null handle gives INVALID_ARGUMENT and a null private_data gives INVALID_STATE; the cast holds
// because private_data is only ever set by this file's New entries for the same handle type.
template <class Handle>
Result<typename Kind<Handle>::State*> state_of(Handle* handle) {
  if (handle == nullptr) return util::Err{null_pointer(Kind<Handle>::argument)};
  if (handle->private_data == nullptr) {
    return util::Err{invalid_state(
        fmt::format("{} not created or already released", Kind<Handle>::name))};
  }
  return static_cast<typename Kind<Handle>::State*>(handle->private_data);
}

// The driver's object behind an initialised handle.
template <class Handle>
auto object_of(Handle* handle)
    -> Result<decltype(std::declval<typename Kind<Handle>::State>().object.get())> {
  // Fails like state_of for a missing handle, and with INVALID_STATE when the handle exists but
  // Init has not succeeded.
  UTIL_ASSIGN_OR_RETURN(auto* state, state_of(handle));
  if (!state->object) {
    return util::Err{
        invalid_state(fmt::format("{} not initialized", Kind<Handle>::name))};
  }
  return state->object.get();
}

template <class T>
Done non_null(const T* pointer, std::string_view argument) {
  if (pointer == nullptr) return util::Err{null_pointer(argument)};
  return {};
}

// Hands a result structure to the host.
template <class T>
Done deliver(Result<Owned<T>> result, T* out) {
  // A failed result is passed on unchanged; an empty but successful one becomes INTERNAL, and only
  // a valid one is exported into the host's structure.
  UTIL_TRY(result);
  if (!result->valid()) {
    return util::Err{Error::make(Status::Internal, "The driver produced no result")};
  }
  result->export_to(out);
  return {};
}

// ---- New and Release ------------------------------------------------------

template <class Handle>
AdbcStatusCode object_new(Handle* handle, AdbcError* error) {
  // The host must hand in a zeroed handle: a non-null private_data is taken as a handle already
  // created, and the call fails with INVALID_STATE rather than overwrite it. Statements use
  // statement_new instead, since they need a connection.
  return run<Handle>(error, "New", [&]() -> Done {
    UTIL_TRY(non_null(handle, Kind<Handle>::argument));
    if (handle->private_data != nullptr) {
      return util::Err{
          invalid_state(fmt::format("{} already created", Kind<Handle>::name))};
    }
    // Freed only through take_state in object_release.
    handle->private_data = new typename Kind<Handle>::State();
    return {};
  });
}

// A host's timer may cancel a statement from another thread while the query
// ends and the statement is released. A statement's cancel and the release's
// taking of its state hold this lock, so the release frees the statement only
// after a cancel that got in first has returned, and a later cancel finds the
// handle released. One lock for the process is enough: a cancel never waits for
// the network, and the release frees the statement (which may wait for the
// network) after letting go of the lock, so no cancel waits for it.
std::mutex cancel_release_lock;

// Takes the handle's state out of it: the caller now owns it.
template <class Handle>
std::unique_ptr<typename Kind<Handle>::State> take_state(Handle* handle) {
  using State = typename Kind<Handle>::State;
  // Left empty for databases and connections, so only statement releases contend with
  // statement_cancel.
  std::unique_lock<std::mutex> lock;
  if constexpr (std::is_same_v<Handle, AdbcStatement>) {
    lock = std::unique_lock(cancel_release_lock);
  }
  // Clearing private_data means any later call on the handle, a second Release included, finds no
  // state and fails with INVALID_STATE.
  return std::unique_ptr<State>(
      static_cast<State*>(std::exchange(handle->private_data, nullptr)));
}

template <class Handle>
AdbcStatusCode object_release(Handle* handle, AdbcError* error) {
  return run<Handle>(error, "Release", [&]() -> Done {
    UTIL_TRY(non_null(handle, Kind<Handle>::argument));
    // The lock taken inside take_state is released when it returns, before the state is destroyed
    // below.
    auto state = take_state(handle);
    if (!state) {
      return util::Err{
          invalid_state(fmt::format("{} already released", Kind<Handle>::name))};
    }
    state.reset();  // outside the lock: may wait for the network
    return {};
  });
}

// ---- options --------------------------------------------------------------

// Stages the option before Init, hands it to the object after.
template <class Handle, class MakeValue>
Done set_option(Handle* handle, const char* key, MakeValue&& make_value) {
  // Checks run in this order: handle, key text, then value; the value is built only after the key
  // passed its UTF-8 check, so a bad key is reported before a bad value.
  UTIL_ASSIGN_OR_RETURN(auto* state, state_of(handle));
  UTIL_ASSIGN_OR_RETURN(std::string_view key_text, text_arg(key, "key"));
  UTIL_ASSIGN_OR_RETURN(OptionValue value, make_value());
  if constexpr (kStages<Handle>) {
    if (!state->object) {
      // Staged keys are kept as text and classified only when Init converts them with to_options.
      state->staged.set(key_text, std::move(value));
      return {};
    }
  }
  // After Init, or always for a statement, the key is classified by the handle's key type and the
  // object decides whether it accepts the key and value.
  return state->object->set_option(Kind<Handle>::Key::classify(key_text),
                                   std::move(value));
}

template <class T, class Wrap>
Result<OptionValue> as_option_value(Result<T> result, Wrap wrap) {
  UTIL_TRY(result);
  return wrap(std::move(result).value());
}

// Reads an option of `kind`: the staged value before Init, the object's after.
template <class Handle>
Result<OptionValue> get_option(Handle* handle, const char* key, OptionValue::Kind kind) {
  UTIL_ASSIGN_OR_RETURN(auto* state, state_of(handle));
  UTIL_ASSIGN_OR_RETURN(std::string_view key_text, text_arg(key, "key"));
  if constexpr (kStages<Handle>) {
    // Before Init the staged set answers the read, including what happens for a missing key or a
    // different kind.
    if (!state->object) return state->staged.get(key_text, kind);
  }
  auto& object = *state->object;
  const auto classified = Kind<Handle>::Key::classify(key_text);
  // Each kind calls the object's typed getter and wraps its result back into an OptionValue of
  // that kind.
  switch (kind) {
    case OptionValue::Kind::String:
      return as_option_value(object.get_option_string(classified), OptionValue::string);
    case OptionValue::Kind::Bytes:
      return as_option_value(object.get_option_bytes(classified), OptionValue::bytes);
    case OptionValue::Kind::Int:
      return as_option_value(object.get_option_int(classified), OptionValue::int64);
    case OptionValue::Kind::Double:
      return as_option_value(object.get_option_double(classified), OptionValue::float64);
  }
  // Reached only for a kind value outside the four enumerators.
  return util::Err{Error::make(Status::Internal, "Unknown option kind")};
}

template <class Handle>
AdbcStatusCode set_option_string(Handle* handle, const char* key, const char* value,
                                 AdbcError* error) {
  return run<Handle>(error, "SetOption", [&]() -> Done {
    return set_option(handle, key, [&]() -> Result<OptionValue> {
      // The value must be non-null and valid UTF-8; it is copied into a std::string because the
      // view points into the host's memory.
      UTIL_ASSIGN_OR_RETURN(std::string_view text, text_arg(value, "value"));
      return OptionValue::string(std::string(text));
    });
  });
}

template <class Handle>
AdbcStatusCode set_option_bytes(Handle* handle, const char* key, const uint8_t* value,
                                size_t length, AdbcError* error) {
  return run<Handle>(error, "SetOptionBytes", [&]() -> Done {
    return set_option(handle, key, [&]() -> Result<OptionValue> {
      // A null pointer with length 0 is accepted as an empty value; a null pointer with a positive
      // length is rejected.
      if (value == nullptr && length > 0) return util::Err{null_pointer("value")};
      return OptionValue::bytes(value == nullptr
                                    ? OptionValue::Bytes()
                                    : OptionValue::Bytes(value, value + length));
    });
  });
}

template <class Handle>
AdbcStatusCode set_option_int(Handle* handle, const char* key, int64_t value,
                              AdbcError* error) {
  return run<Handle>(error, "SetOptionInt", [&]() -> Done {
    return set_option(handle, key,
                      [&]() -> Result<OptionValue> { return OptionValue::int64(value); });
  });
}

template <class Handle>
AdbcStatusCode set_option_double(Handle* handle, const char* key, double value,
                                 AdbcError* error) {
  return run<Handle>(error, "SetOptionDouble", [&]() -> Done {
    return set_option(handle, key, [&]() -> Result<OptionValue> {
      return OptionValue::float64(value);
    });
  });
}

template <class Handle>
AdbcStatusCode get_option_string(Handle* handle, const char* key, char* value,
                                 size_t* length, AdbcError* error) {
  return run<Handle>(error, "GetOption", [&]() -> Done {
    // `length` is required but `value` is not: copy_option_out always writes the needed size, so a
    // host can ask with *length 0 and a null buffer, then retry. For "abc", *length receives 4,
    // counting the NUL, and the text is copied only if *length was at least 4.
    UTIL_TRY(non_null(length, "length"));
    UTIL_ASSIGN_OR_RETURN(OptionValue option,
                          get_option(handle, key, OptionValue::Kind::String));
    const std::string& text = *option.as_string();
    copy_option_out({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, true,
                    value, length);
    return {};
  });
}

template <class Handle>
AdbcStatusCode get_option_bytes(Handle* handle, const char* key, uint8_t* value,
                                size_t* length, AdbcError* error) {
  return run<Handle>(error, "GetOptionBytes", [&]() -> Done {
    UTIL_TRY(non_null(length, "length"));
    UTIL_ASSIGN_OR_RETURN(OptionValue option,
                          get_option(handle, key, OptionValue::Kind::Bytes));
    // No NUL is added for bytes, so the size needed is exactly the value's length.
    copy_option_out(*option.as_bytes(), false, value, length);
    return {};
  });
}

template <class Handle>
AdbcStatusCode get_option_int(Handle* handle, const char* key, int64_t* value,
                              AdbcError* error) {
  return run<Handle>(error, "GetOptionInt", [&]() -> Done {
    // The output pointer is checked before the option is read, so a null `value` fails even for a
    // key that exists.
    UTIL_TRY(non_null(value, "value"));
    UTIL_ASSIGN_OR_RETURN(OptionValue option,
                          get_option(handle, key, OptionValue::Kind::Int));
    *value = *option.as_int();
    return {};
  });
}

template <class Handle>
AdbcStatusCode get_option_double(Handle* handle, const char* key, double* value,
                                 AdbcError* error) {
  return run<Handle>(error, "GetOptionDouble", [&]() -> Done {
    UTIL_TRY(non_null(value, "value"));
    UTIL_ASSIGN_OR_RETURN(OptionValue option,
                          get_option(handle, key, OptionValue::Kind::Double));
    *value = *option.as_double();
    return {};
  });
}

// ---- connection -----------------------------------------------------------

AdbcStatusCode connection_init(AdbcConnection* connection, AdbcDatabase* database,
                               AdbcError* error) {
  return run<AdbcConnection>(error, "Init", [&]() -> Done {
    // Checks run in order: this connection's state, the database pointer, that this connection is
    // not initialised yet, then that the database is.
    UTIL_ASSIGN_OR_RETURN(ConnectionState * state, state_of(connection));
    UTIL_TRY(non_null(database, "database"));
    if (state->object) return util::Err{invalid_state("Connection already initialized")};
    UTIL_ASSIGN_OR_RETURN(DatabaseState * database_state, state_of(database));
    if (!database_state->object) {
      return util::Err{invalid_state("You must call DatabaseInit before ConnectionInit")};
    }
    // The staged options, converted to connection keys, are handed to the database's
    // new_connection_with_opts; on failure the call returns here and the staged options stay in
    // place.
    UTIL_ASSIGN_OR_RETURN(state->object,
                          database_state->object->new_connection_with_opts(
                              state->staged.to_options<ConnectionOptionKey>()));
    // A null connection from a successful call is also an error, and the handle stays
    // uninitialised.
    if (!state->object) {
      return util::Err{
          Error::make(Status::Internal, "The driver produced no connection")};
    }
    // From here on, option calls on this handle go to the connection object.
    state->staged = StagedOptions();
    return {};
  });
}

// Entries that run one operation of an initialised connection.
template <class F>
AdbcStatusCode on_connection(AdbcConnection* connection, AdbcError* error,
                             std::string_view operation, F&& operate) {
  // Resolves the initialised connection, or fails with INVALID_ARGUMENT or INVALID_STATE, before
  // the operation runs.
  return run<AdbcConnection>(error, operation, [&]() -> Done {
    UTIL_ASSIGN_OR_RETURN(Connection * object, object_of(connection));
    return operate(*object);
  });
}

AdbcStatusCode connection_commit(AdbcConnection* connection, AdbcError* error) {
  return on_connection(connection, error, "Commit",
                       [](Connection& c) { return c.commit(); });
}

AdbcStatusCode connection_rollback(AdbcConnection* connection, AdbcError* error) {
  return on_connection(connection, error, "Rollback",
                       [](Connection& c) { return c.rollback(); });
}

// Goes through on_connection like the other connection entries and does not take
// cancel_release_lock.
AdbcStatusCode connection_cancel(AdbcConnection* connection, AdbcError* error) {
  return on_connection(connection, error, "Cancel",
                       [](Connection& c) { return c.cancel(); });
}

AdbcStatusCode connection_get_info(AdbcConnection* connection, const uint32_t* codes,
                                   size_t count, ArrowArrayStream* out,
                                   AdbcError* error) {
  return on_connection(connection, error, "GetInfo", [&](Connection& c) -> Done {
    UTIL_TRY(non_null(out, "out"));
    std::optional<std::vector<uint32_t>> requested;
    // A null `codes` passes no list at all (nullopt); a non-null pointer with count 0 passes an
    // empty list.
    if (codes != nullptr) requested.emplace(codes, codes + count);
    return deliver(c.get_info(std::move(requested)), out);
  });
}

// Maps the ADBC depth constants to ObjectDepth; any other value, such as 7, gives INVALID_ARGUMENT
// naming that value.
Result<ObjectDepth> object_depth(int depth) {
  switch (depth) {
    case ADBC_OBJECT_DEPTH_ALL:
      return ObjectDepth::All;
    case ADBC_OBJECT_DEPTH_CATALOGS:
      return ObjectDepth::Catalogs;
    case ADBC_OBJECT_DEPTH_DB_SCHEMAS:
      return ObjectDepth::DbSchemas;
    case ADBC_OBJECT_DEPTH_TABLES:
      return ObjectDepth::Tables;
    default:
      return util::Err{Error::make(Status::InvalidArgument,
                                   fmt::format("Invalid object depth: {}", depth))};
  }
}

// A NULL-terminated list of texts, or null.
Result<std::optional<std::vector<std::string>>> optional_text_list(const char** texts) {
  if (texts == nullptr) return std::optional<std::vector<std::string>>();
  std::vector<std::string> list;
  // Reads up to the first null entry; each text is checked for UTF-8, and the first bad one fails
  // the whole call with an error naming "table_type".
  for (const char** text = texts; *text != nullptr; ++text) {
    UTIL_ASSIGN_OR_RETURN(std::string_view item, text_arg(*text, "table_type"));
    list.emplace_back(item);
  }
  return std::optional<std::vector<std::string>>(std::move(list));
}

AdbcStatusCode connection_get_objects(AdbcConnection* connection, int depth,
                                      const char* catalog, const char* db_schema,
                                      const char* table_name, const char** table_types,
                                      const char* column_name, ArrowArrayStream* out,
                                      AdbcError* error) {
  return on_connection(connection, error, "GetObjects", [&](Connection& c) -> Done {
    UTIL_TRY(non_null(out, "out"));
    // Fields are filled in parameter order, and the first invalid argument ends the call before
    // the connection is asked.
    GetObjectsRequest request;
    UTIL_ASSIGN_OR_RETURN(request.depth, object_depth(depth));
    UTIL_ASSIGN_OR_RETURN(request.catalog, optional_text_arg(catalog));
    UTIL_ASSIGN_OR_RETURN(request.db_schema, optional_text_arg(db_schema));
    UTIL_ASSIGN_OR_RETURN(request.table_name, optional_text_arg(table_name));
    UTIL_ASSIGN_OR_RETURN(request.table_types, optional_text_list(table_types));
    UTIL_ASSIGN_OR_RETURN(request.column_name, optional_text_arg(column_name));
    return deliver(c.get_objects(std::move(request)), out);
  });
}

AdbcStatusCode connection_get_table_schema(AdbcConnection* connection,
                                           const char* catalog, const char* db_schema,
                                           const char* table_name, ArrowSchema* schema,
                                           AdbcError* error) {
  return on_connection(connection, error, "GetTableSchema", [&](Connection& c) -> Done {
    UTIL_TRY(non_null(schema, "schema"));
    // Only table_name is required; a null catalog or schema is passed on as nullopt.
    UTIL_ASSIGN_OR_RETURN(std::string_view table, text_arg(table_name, "table_name"));
    UTIL_ASSIGN_OR_RETURN(auto catalog_text, optional_text_arg(catalog));
    UTIL_ASSIGN_OR_RETURN(auto schema_text, optional_text_arg(db_schema));
    return deliver(c.get_table_schema(std::move(catalog_text), std::move(schema_text),
                                      std::string(table)),
                   schema);
  });
}

AdbcStatusCode connection_get_table_types(AdbcConnection* connection,
                                          ArrowArrayStream* out, AdbcError* error) {
  return on_connection(connection, error, "GetTableTypes", [&](Connection& c) -> Done {
    UTIL_TRY(non_null(out, "out"));
    return deliver(c.get_table_types(), out);
  });
}

AdbcStatusCode connection_get_statistics(AdbcConnection* connection, const char* catalog,
                                         const char* db_schema, const char* table_name,
                                         char approximate, ArrowArrayStream* out,
                                         AdbcError* error) {
  return on_connection(connection, error, "GetStatistics", [&](Connection& c) -> Done {
    UTIL_TRY(non_null(out, "out"));
    UTIL_ASSIGN_OR_RETURN(auto catalog_text, optional_text_arg(catalog));
    UTIL_ASSIGN_OR_RETURN(auto schema_text, optional_text_arg(db_schema));
    UTIL_ASSIGN_OR_RETURN(auto table_text, optional_text_arg(table_name));
    // Any non-zero `approximate` is taken as true.
    return deliver(c.get_statistics(std::move(catalog_text), std::move(schema_text),
                                    std::move(table_text), approximate != 0),
                   out);
  });
}

AdbcStatusCode connection_get_statistic_names(AdbcConnection* connection,
                                              ArrowArrayStream* out, AdbcError* error) {
  return on_connection(connection, error, "GetStatisticNames",
                       [&](Connection& c) -> Done {
                         UTIL_TRY(non_null(out, "out"));
                         return deliver(c.get_statistic_names(), out);
                       });
}

AdbcStatusCode connection_read_partition(AdbcConnection* connection,
                                         const uint8_t* serialized, size_t length,
                                         ArrowArrayStream* out, AdbcError* error) {
  return on_connection(connection, error, "ReadPartition", [&](Connection& c) -> Done {
    UTIL_TRY(non_null(out, "out"));
    // Same rule as the other byte arguments: null is allowed only with length 0.
    if (serialized == nullptr && length > 0) {
      return util::Err{null_pointer("serialized_partition")};
    }
    // A null pointer passes an empty span whatever `length` holds, which the check above has
    // already limited to 0.
    return deliver(c.read_partition({serialized, serialized == nullptr ? 0 : length}),
                   out);
  });
}

// ---- statement ------------------------------------------------------------

AdbcStatusCode statement_new(AdbcConnection* connection, AdbcStatement* statement,
                             AdbcError* error) {
  return run<AdbcStatement>(error, "New", [&]() -> Done {
    // The statement pointer is checked first, then the owning connection must be initialised, and
    // only then is a handle already in use rejected.
    UTIL_TRY(non_null(statement, "statement"));
    UTIL_ASSIGN_OR_RETURN(Connection * owner, object_of(connection));
    if (statement->private_data != nullptr) {
      return util::Err{invalid_state("Statement already created")};
    }
    UTIL_ASSIGN_OR_RETURN(std::unique_ptr<Statement> object, owner->new_statement());
    if (!object) {
      return util::Err{Error::make(Status::Internal, "The driver produced no statement")};
    }
    // Holds the object from creation, so object_of succeeds on this handle at once.
    statement->private_data = new StatementState{std::move(object)};
    return {};
  });
}

template <class F>
AdbcStatusCode on_statement(AdbcStatement* statement, AdbcError* error,
                            std::string_view operation, F&& operate) {
  return run<AdbcStatement>(error, operation, [&]() -> Done {
    UTIL_ASSIGN_OR_RETURN(Statement * object, object_of(statement));
    return operate(*object);
  });
}

AdbcStatusCode statement_set_sql_query(AdbcStatement* statement, const char* query,
                                       AdbcError* error) {
  return on_statement(statement, error, "SetSqlQuery", [&](Statement& s) -> Done {
    UTIL_ASSIGN_OR_RETURN(std::string_view text, text_arg(query, "query"));
    return s.set_sql_query(std::string(text));
  });
}

AdbcStatusCode statement_set_substrait_plan(AdbcStatement* statement, const uint8_t* plan,
                                            size_t length, AdbcError* error) {
  return on_statement(statement, error, "SetSubstraitPlan", [&](Statement& s) -> Done {
    if (plan == nullptr && length > 0) return util::Err{null_pointer("plan")};
    return s.set_substrait_plan(plan == nullptr
                                    ? std::vector<uint8_t>()
                                    : std::vector<uint8_t>(plan, plan + length));
  });
}

AdbcStatusCode statement_prepare(AdbcStatement* statement, AdbcError* error) {
  return on_statement(statement, error, "Prepare",
                      [](Statement& s) { return s.prepare(); });
}

// Held under cancel_release_lock, so that a racing release frees the statement
// only after this cancel has returned.
AdbcStatusCode statement_cancel(AdbcStatement* statement, AdbcError* error) {
  return run<AdbcStatement>(error, "Cancel", [&]() -> Done {
    // Taken before the handle is read, so take_state cannot clear private_data or destroy the
    // statement while this cancel runs.
    std::lock_guard lock(cancel_release_lock);
    UTIL_ASSIGN_OR_RETURN(Statement * object, object_of(statement));
    return object->cancel();
  });
}

// The host hands over its array and schema; from here on the driver releases
// them, refused or not.
AdbcStatusCode statement_bind(AdbcStatement* statement, ArrowArray* values,
                              ArrowSchema* schema, AdbcError* error) {
  return on_statement(statement, error, "Bind", [&](Statement& s) -> Done {
    UTIL_TRY(non_null(values, "values"));
    UTIL_TRY(non_null(schema, "schema"));
    // The wrappers take ownership as soon as both pointers are known to be non-null, so the checks
    // that follow release the host's structures when they refuse them.
    OwnedArray owned_values(values);
    OwnedSchema owned_schema(schema);
    if (!owned_values.valid() || !owned_schema.valid()) {
      return util::Err{Error::make(Status::InvalidArgument,
                                   "Passed a released array to StatementBind")};
    }
    const char* format = owned_schema->format;
    // "+s" is the Arrow C data interface format of a struct; any other format, or a null one, is
    // refused.
    if (format == nullptr || std::strcmp(format, "+s") != 0) {
      return util::Err{Error::make(Status::InvalidArgument,
                                   "You must pass a struct array to StatementBind")};
    }
    return s.bind(std::move(owned_values), std::move(owned_schema));
  });
}

AdbcStatusCode statement_bind_stream(AdbcStatement* statement, ArrowArrayStream* stream,
                                     AdbcError* error) {
  return on_statement(statement, error, "BindStream", [&](Statement& s) -> Done {
    UTIL_TRY(non_null(stream, "stream"));
    // Takes ownership before the validity check, as in statement_bind.
    OwnedStream owned(stream);
    if (!owned.valid()) {
      return util::Err{Error::make(Status::InvalidArgument,
                                   "Passed a released stream to StatementBindStream")};
    }
    return s.bind_stream(std::move(owned));
  });
}

AdbcStatusCode statement_execute_query(AdbcStatement* statement, ArrowArrayStream* out,
                                       int64_t* rows_affected, AdbcError* error) {
  return on_statement(statement, error, "ExecuteQuery", [&](Statement& s) -> Done {
    // With an output stream the query's result is delivered and the row count is reported as -1
    // (unknown); without one the statement runs as an update.
    if (out != nullptr) {
      UTIL_TRY(deliver(s.execute(), out));
      if (rows_affected != nullptr) *rows_affected = -1;
      return {};
    }
    UTIL_ASSIGN_OR_RETURN(std::optional<int64_t> rows, s.execute_update());
    // An update whose row count is unknown (nullopt) also reports -1.
    if (rows_affected != nullptr) *rows_affected = rows.value_or(-1);
    return {};
  });
}

AdbcStatusCode statement_execute_partitions(AdbcStatement* statement, ArrowSchema* schema,
                                            AdbcPartitions* partitions,
                                            int64_t* rows_affected, AdbcError* error) {
  return on_statement(statement, error, "ExecutePartitions", [&](Statement& s) -> Done {
    UTIL_TRY(non_null(schema, "schema"));
    UTIL_TRY(non_null(partitions, "partitions"));
    UTIL_ASSIGN_OR_RETURN(PartitionedResult result, s.execute_partitions());
    // Both halves must be valid before either is exported, so the host never receives a schema
    // without its partitions.
    if (!result.schema.valid() || !result.partitions.valid()) {
      return util::Err{Error::make(Status::Internal, "The driver produced no result")};
    }
    result.schema.export_to(schema);
    result.partitions.export_to(partitions);
    if (rows_affected != nullptr) *rows_affected = result.rows_affected.value_or(-1);
    return {};
  });
}

AdbcStatusCode statement_execute_schema(AdbcStatement* statement, ArrowSchema* schema,
                                        AdbcError* error) {
  return on_statement(statement, error, "ExecuteSchema", [&](Statement& s) -> Done {
    UTIL_TRY(non_null(schema, "schema"));
    return deliver(s.execute_schema(), schema);
  });
}

AdbcStatusCode statement_get_parameter_schema(AdbcStatement* statement,
                                              ArrowSchema* schema, AdbcError* error) {
  return on_statement(statement, error, "GetParameterSchema", [&](Statement& s) -> Done {
    UTIL_TRY(non_null(schema, "schema"));
    return deliver(s.get_parameter_schema(), schema);
  });
}

// ---- errors and the driver itself ------------------------------------------

// Errors of this driver carry no details.
int error_get_detail_count(const AdbcError*) { return 0; }
// Returns an empty detail for every index, consistent with a detail count of 0.
AdbcErrorDetail error_get_detail(const AdbcError*, int) { return {nullptr, nullptr, 0}; }

// The table holds no state; a released table is marked by its cleared release
// entry.
AdbcStatusCode driver_release(AdbcDriver* driver, AdbcError* error) {
  // Runs through guarded directly because AdbcDriver has no Kind entry; only `release` is cleared,
  // and the other entries are left as they were.
  return guarded(error, CallName{"Driver", "Release"}, [&]() -> Done {
    UTIL_TRY(non_null(driver, "driver"));
    if (driver->release == nullptr) {
      return util::Err{invalid_state("Driver already released")};
    }
    driver->release = nullptr;
    return {};
  });
}

// Zeroes the whole table first, so any entry not assigned below stays null.
void fill_table(AdbcDriver* t, DatabaseInitEntry database_init) {
  *t = AdbcDriver{};
  t->release = &driver_release;

  // Passed in by the caller because init_database needs a DriverFactory, which the table itself
  // does not carry.
  t->DatabaseInit = database_init;
  t->DatabaseNew = &object_new<AdbcDatabase>;
  t->DatabaseSetOption = &set_option_string<AdbcDatabase>;
  t->DatabaseRelease = &object_release<AdbcDatabase>;

  t->ConnectionCommit = &connection_commit;
  t->ConnectionGetInfo = &connection_get_info;
  t->ConnectionGetObjects = &connection_get_objects;
  t->ConnectionGetTableSchema = &connection_get_table_schema;
  t->ConnectionGetTableTypes = &connection_get_table_types;
  t->ConnectionInit = &connection_init;
  t->ConnectionNew = &object_new<AdbcConnection>;
  t->ConnectionSetOption = &set_option_string<AdbcConnection>;
  t->ConnectionReadPartition = &connection_read_partition;
  t->ConnectionRelease = &object_release<AdbcConnection>;
  t->ConnectionRollback = &connection_rollback;

  t->StatementBind = &statement_bind;
  t->StatementBindStream = &statement_bind_stream;
  t->StatementExecuteQuery = &statement_execute_query;
  t->StatementExecutePartitions = &statement_execute_partitions;
  t->StatementGetParameterSchema = &statement_get_parameter_schema;
  t->StatementNew = &statement_new;
  t->StatementPrepare = &statement_prepare;
  t->StatementRelease = &object_release<AdbcStatement>;
  t->StatementSetOption = &set_option_string<AdbcStatement>;
  t->StatementSetSqlQuery = &statement_set_sql_query;
  t->StatementSetSubstraitPlan = &statement_set_substrait_plan;

  t->ErrorGetDetailCount = &error_get_detail_count;
  t->ErrorGetDetail = &error_get_detail;
  // Left null like any entry not assigned; set explicitly here.
  t->ErrorFromArrayStream = nullptr;

  // The entries from here on are the ones added in ADBC 1.1.0, which init_driver_table requires.
  t->DatabaseGetOption = &get_option_string<AdbcDatabase>;
  t->DatabaseGetOptionBytes = &get_option_bytes<AdbcDatabase>;
  t->DatabaseGetOptionDouble = &get_option_double<AdbcDatabase>;
  t->DatabaseGetOptionInt = &get_option_int<AdbcDatabase>;
  t->DatabaseSetOptionBytes = &set_option_bytes<AdbcDatabase>;
  t->DatabaseSetOptionDouble = &set_option_double<AdbcDatabase>;
  t->DatabaseSetOptionInt = &set_option_int<AdbcDatabase>;

  t->ConnectionCancel = &connection_cancel;
  t->ConnectionGetOption = &get_option_string<AdbcConnection>;
  t->ConnectionGetOptionBytes = &get_option_bytes<AdbcConnection>;
  t->ConnectionGetOptionDouble = &get_option_double<AdbcConnection>;
  t->ConnectionGetOptionInt = &get_option_int<AdbcConnection>;
  t->ConnectionGetStatistics = &connection_get_statistics;
  t->ConnectionGetStatisticNames = &connection_get_statistic_names;
  t->ConnectionSetOptionBytes = &set_option_bytes<AdbcConnection>;
  t->ConnectionSetOptionDouble = &set_option_double<AdbcConnection>;
  t->ConnectionSetOptionInt = &set_option_int<AdbcConnection>;

  t->StatementCancel = &statement_cancel;
  t->StatementExecuteSchema = &statement_execute_schema;
  t->StatementGetOption = &get_option_string<AdbcStatement>;
  t->StatementGetOptionBytes = &get_option_bytes<AdbcStatement>;
  t->StatementGetOptionDouble = &get_option_double<AdbcStatement>;
  t->StatementGetOptionInt = &get_option_int<AdbcStatement>;
  t->StatementSetOptionBytes = &set_option_bytes<AdbcStatement>;
  t->StatementSetOptionDouble = &set_option_double<AdbcStatement>;
  t->StatementSetOptionInt = &set_option_int<AdbcStatement>;
}

}  // namespace

AdbcStatusCode init_database(AdbcDatabase* database, AdbcError* error,
                             DriverFactory make_driver) {
  return run<AdbcDatabase>(error, "Init", [&]() -> Done {
    // The state must exist and not be initialised yet; the database gets no pointer checks beyond
    // those in state_of.
    UTIL_ASSIGN_OR_RETURN(DatabaseState * state, state_of(database));
    if (state->object) return util::Err{invalid_state("Database already initialized")};
    // The driver from the factory is destroyed when this lambda returns, before the database
    // result is checked or stored.
    Result<std::unique_ptr<Database>> created = [&] {
      // The driver object lives for this one call.
      std::unique_ptr<Driver> driver = make_driver();
      return driver->new_database_with_opts(
          state->staged.to_options<DatabaseOptionKey>());
    }();
    UTIL_ASSIGN_OR_RETURN(state->object, std::move(created));
    if (!state->object) {
      return util::Err{Error::make(Status::Internal, "The driver produced no database")};
    }
    // Cleared only after success, so a failed Init leaves the staged options in place.
    state->staged = StagedOptions();
    return {};
  });
}

AdbcStatusCode init_driver_table(int version, void* driver, AdbcError* error,
                                 DatabaseInitEntry database_init) {
  return guarded(error, CallName{"Driver", "Init"}, [&]() -> Done {
    // 1.0.0 is recognised but refused with NOT_IMPLEMENTED; any other value except 1.1.0 gives
    // INVALID_ARGUMENT. The version is checked before the driver pointer, so a null driver with a
    // bad version still reports the version.
    if (version == ADBC_VERSION_1_0_0) {
      return util::Err{Error::make(Status::NotImplemented,
                                   "Unsupported ADBC version: got=V100 expected=V110")};
    }
    if (version != ADBC_VERSION_1_1_0) {
      return util::Err{Error::make(Status::InvalidArgument,
                                   fmt::format("Unknown ADBC version: {}", version))};
    }
    UTIL_TRY(non_null(driver, "driver"));
    // Overwrites the whole caller structure, whatever it held before.
    fill_table(static_cast<AdbcDriver*>(driver), database_init);
    return {};
  });
}

}  // namespace capi
