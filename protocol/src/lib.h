// Value types shared by every message of the protocol library, and the strict
// number parsers used for header values and ids.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/src/error.h"
#include "util/debug.h"
#include "util/result.h"

namespace protocol {

// ---- parse errors ----
//
// The debug texts of these three errors appear inside "Some(..)" in error
// messages users see, so they are fixed:
//   invalid status code  InvalidStatusCode
//   integer parse error  ParseIntError { kind: Empty | InvalidDigit | PosOverflow }
//   boolean parse error  ParseBoolError

struct InvalidStatusCode {
  std::string_view to_string() const { return "invalid status code"; }
  friend void debug_fmt(util::DebugWriter& w, const InvalidStatusCode&) {
    w.raw("InvalidStatusCode");
  }
};

struct ParseIntError {
  enum class Kind { Empty, InvalidDigit, PosOverflow };
  Kind kind;

  std::string_view to_string() const;
  friend void debug_fmt(util::DebugWriter& w, const ParseIntError& e);
  friend bool operator==(const ParseIntError&, const ParseIntError&) = default;
};

struct ParseBoolError {
  std::string_view to_string() const {
    return "provided string was not `true` or `false`";
  }
  friend void debug_fmt(util::DebugWriter& w, const ParseBoolError&) {
    w.raw("ParseBoolError");
  }
};

// Unsigned decimal of at most `max`: one optional leading "+", then ASCII digits
// only (leading zeros allowed, nothing trimmed).
util::Result<uint64_t, ParseIntError> parse_unsigned(std::string_view text,
                                                     uint64_t max = UINT64_MAX);
inline util::Result<uint64_t, ParseIntError> parse_u64(std::string_view text) {
  return parse_unsigned(text);
}
// Exactly "true" or "false".
util::Result<bool, ParseBoolError> parse_bool(std::string_view text);

// ---- shared value types ----

// A server transaction id; on the wire the bare decimal number.
struct TxId {
  uint64_t value = 0;

  // Parses the decimal text (see parse_u64); failure: "Failed to parse txid".
  static error::Result<TxId> from_str(std::string_view text);
  // Decimal text for the "tabular-txid" header.
  std::string header_value() const { return std::to_string(value); }
  // TxId(0x2a): the text and the debug form are the same.
  std::string to_string() const;

  friend void debug_fmt(util::DebugWriter& w, const TxId& id) { w.raw(id.to_string()); }
  friend bool operator==(const TxId&, const TxId&) = default;
};

// One server table.
struct TableRef {
  std::string schema;
  std::string table;

  // "schema"."table" (quotes inside the names are not escaped).
  std::string to_string() const;
  // schema/table, neither part escaped.
  std::string path() const { return schema + "/" + table; }

  friend void debug_fmt(util::DebugWriter& w, const TableRef& t) {
    w.record("TableRef").field("schema", t.schema).field("table", t.table).finish();
  }
  friend bool operator==(const TableRef&, const TableRef&) = default;
};

}  // namespace protocol
