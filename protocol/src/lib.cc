/*
 * Gives the text and debug forms of the parse errors, implements the strict unsigned and boolean
 * parsers, and formats TxId and TableRef.
 */
#include "protocol/src/lib.h"

#include <fmt/format.h>

namespace protocol {

std::string_view ParseIntError::to_string() const {
  switch (kind) {
    case Kind::Empty:
      return "cannot parse integer from empty string";
    case Kind::InvalidDigit:
      return "invalid digit found in string";
    case Kind::PosOverflow:
      break;
  }
  return "number too large to fit in target type";
}

void debug_fmt(util::DebugWriter& w, const ParseIntError& e) {
  // Indexed by the Kind value, so these names must stay in the order of Kind.
  static constexpr std::string_view kNames[] = {"Empty", "InvalidDigit", "PosOverflow"};
  w.record("ParseIntError")
      .field("kind", util::DebugRaw{kNames[static_cast<int>(e.kind)]})
      .finish();
}

util::Result<uint64_t, ParseIntError> parse_unsigned(std::string_view text,
                                                     uint64_t max) {
  if (text.empty()) return util::Err{ParseIntError{ParseIntError::Kind::Empty}};
  // A lone "+" fails as InvalidDigit, not Empty; a leading "-" is never accepted and also fails as
  // InvalidDigit.
  if (text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty()) return util::Err{ParseIntError{ParseIntError::Kind::InvalidDigit}};
  }
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return util::Err{ParseIntError{ParseIntError::Kind::InvalidDigit}};
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // This tests value * 10 + digit <= max without computing it: with max = UINT64_MAX,
    // "18446744073709551616" reaches value 1844674407370955161 with digit 6, and (max - 6) / 10 is
    // 1844674407370955160, so it fails; a final 5 passes and yields UINT64_MAX exactly.
    if (value > (max - digit) / 10) {
      return util::Err{ParseIntError{ParseIntError::Kind::PosOverflow}};
    }
    value = value * 10 + digit;
  }
  return value;
}

util::Result<bool, ParseBoolError> parse_bool(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return util::Err{ParseBoolError{}};
}

error::Result<TxId> TxId::from_str(std::string_view text) {
  auto parsed = parse_u64(text);
  if (!parsed.ok())
    return util::Err{error::Error::decode("Failed to parse txid", parsed.error())};
  return TxId{*parsed};
}

std::string TxId::to_string() const { return fmt::format("TxId({:#x})", value); }

std::string TableRef::to_string() const {
  return fmt::format("\"{}\".\"{}\"", schema, table);
}

}  // namespace protocol
