// Option keys and values as the C-interface layer hands them to the driver's
// objects: a key is one of the standard keys of its object or any other text,
// a value is String, Bytes, Int or Double.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/debug.h"

namespace capi {

class OptionValue {
 public:
  enum class Kind { String, Bytes, Int, Double };
  using Bytes = std::vector<uint8_t>;

  static OptionValue string(std::string v) { return OptionValue(std::move(v)); }
  static OptionValue bytes(Bytes v) { return OptionValue(std::move(v)); }
  static OptionValue int64(int64_t v) { return OptionValue(v); }
  static OptionValue float64(double v) { return OptionValue(v); }

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  // The content when the value is of that kind, else null.
  const std::string* as_string() const { return std::get_if<std::string>(&value_); }
  const Bytes* as_bytes() const { return std::get_if<Bytes>(&value_); }
  const int64_t* as_int() const { return std::get_if<int64_t>(&value_); }
  const double* as_double() const { return std::get_if<double>(&value_); }

  bool operator==(const OptionValue&) const = default;

 private:
  using Storage = std::variant<std::string, Bytes, int64_t, double>;
  template <class T>
  explicit OptionValue(T v) : value_(std::move(v)) {}
  Storage value_;
};

std::string_view kind_name(OptionValue::Kind kind);

// String("x"), Bytes([1, 2]), Int(-1), Double(2.0)
void debug_fmt(util::DebugWriter& w, const OptionValue& value);

// The standard keys of each object, in the order of their tables below.
enum class DatabaseKey { Uri, Username, Password };
enum class ConnectionKey {
  AutoCommit,
  ReadOnly,
  CurrentCatalog,
  CurrentSchema,
  IsolationLevel
};
enum class StatementKey {
  IngestMode,
  TargetTable,
  TargetCatalog,
  TargetDbSchema,
  Temporary,
  Incremental,
  Progress,
  MaxProgress,
};

// One row of a standard-key table: the variant, its option text and its name.
template <class Standard>
struct StandardKey {
  Standard key;
  std::string_view text;
  std::string_view name;
};

inline constexpr std::array<StandardKey<DatabaseKey>, 3> kDatabaseKeys{{
    {DatabaseKey::Uri, "uri", "Uri"},
    {DatabaseKey::Username, "username", "Username"},
    {DatabaseKey::Password, "password", "Password"},
}};

inline constexpr std::array<StandardKey<ConnectionKey>, 5> kConnectionKeys{{
    {ConnectionKey::AutoCommit, "adbc.connection.autocommit", "AutoCommit"},
    {ConnectionKey::ReadOnly, "adbc.connection.readonly", "ReadOnly"},
    {ConnectionKey::CurrentCatalog, "adbc.connection.catalog", "CurrentCatalog"},
    {ConnectionKey::CurrentSchema, "adbc.connection.db_schema", "CurrentSchema"},
    {ConnectionKey::IsolationLevel, "adbc.connection.transaction.isolation_level",
     "IsolationLevel"},
}};

inline constexpr std::array<StandardKey<StatementKey>, 8> kStatementKeys{{
    {StatementKey::IngestMode, "adbc.ingest.mode", "IngestMode"},
    {StatementKey::TargetTable, "adbc.ingest.target_table", "TargetTable"},
    {StatementKey::TargetCatalog, "adbc.ingest.target_catalog", "TargetCatalog"},
    {StatementKey::TargetDbSchema, "adbc.ingest.target_db_schema", "TargetDbSchema"},
    {StatementKey::Temporary, "adbc.ingest.temporary", "Temporary"},
    {StatementKey::Incremental, "adbc.statement.exec.incremental", "Incremental"},
    {StatementKey::Progress, "adbc.statement.exec.progress", "Progress"},
    {StatementKey::MaxProgress, "adbc.statement.exec.max_progress", "MaxProgress"},
}};

template <class Standard>
constexpr const auto& standard_keys();
template <>
constexpr const auto& standard_keys<DatabaseKey>() {
  return kDatabaseKeys;
}
template <>
constexpr const auto& standard_keys<ConnectionKey>() {
  return kConnectionKeys;
}
template <>
constexpr const auto& standard_keys<StatementKey>() {
  return kStatementKeys;
}

// An option key of one object: a standard key or any other text (`Other`).
template <class Standard>
class OptionKey {
 public:
  // Classifies a key text exactly (case-sensitive).
  static OptionKey classify(std::string_view text) {
    for (const auto& row : standard_keys<Standard>()) {
      if (row.text == text) return OptionKey(row.key);
    }
    return OptionKey(std::string(text));
  }
  explicit OptionKey(Standard key) : key_(key) {}

  bool is(Standard key) const {
    const Standard* standard = std::get_if<Standard>(&key_);
    return standard != nullptr && *standard == key;
  }
  const Standard* standard() const { return std::get_if<Standard>(&key_); }
  // The text of an `Other` key, else null.
  const std::string* other() const { return std::get_if<std::string>(&key_); }

  // The option text the host used.
  std::string_view text() const {
    if (const std::string* other_text = other()) return *other_text;
    return row().text;
  }
  // The variant name of a standard key.
  std::string_view name() const { return row().name; }

  bool operator==(const OptionKey&) const = default;

  // AutoCommit, or Other("some.key")
  friend void debug_fmt(util::DebugWriter& w, const OptionKey& key) {
    if (const std::string* other_text = key.other()) {
      w.tuple("Other").value(*other_text).finish();
    } else {
      w.raw(key.name());
    }
  }

 private:
  explicit OptionKey(std::string text) : key_(std::move(text)) {}
  const StandardKey<Standard>& row() const {
    const Standard standard = std::get<Standard>(key_);
    for (const auto& candidate : standard_keys<Standard>()) {
      if (candidate.key == standard) return candidate;
    }
    return standard_keys<Standard>()[0];  // unreachable: every variant has a row
  }
  std::variant<Standard, std::string> key_;
};

using DatabaseOptionKey = OptionKey<DatabaseKey>;
using ConnectionOptionKey = OptionKey<ConnectionKey>;
using StatementOptionKey = OptionKey<StatementKey>;

// The options staged before initialisation, handed over whole; each key once.
template <class Key>
using Options = std::vector<std::pair<Key, OptionValue>>;
using DatabaseOptions = Options<DatabaseOptionKey>;
using ConnectionOptions = Options<ConnectionOptionKey>;

}  // namespace capi
