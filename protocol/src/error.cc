/*
 * Renders the two Error alternatives as message, user text, chain text and debug form; each method
 * tests for Read first and otherwise takes Decode, the only other alternative, so std::get cannot
 * throw.
 */
#include "protocol/src/error.h"

namespace protocol::error {

std::string_view Error::message() const {
  if (const auto* d = as_decode()) return d->message;
  return {};
}

std::string Error::to_string() const {
  if (const auto* r = as_read())
    return "Failed to read bytes from response: " + r->io.to_string();
  const auto& d = std::get<Decode>(v_);
  return d.message + ": " + util::debug_string(d.cause);
}

std::optional<std::string> Error::source_text() const {
  if (const auto* r = as_read()) return r->io.to_string();
  const auto& d = std::get<Decode>(v_);
  // A Decode without a cause ends the chain, so callers get nullopt rather than an empty string.
  if (d.cause) return d.cause->text();
  return std::nullopt;
}

void debug_fmt(util::DebugWriter& w, const Error& e) {
  if (const auto* r = e.as_read()) {
    w.tuple("Read").value(r->io).finish();
  } else {
    const auto& d = *e.as_decode();
    w.tuple("Decode").value(d.message).value(d.cause).finish();
  }
}

}  // namespace protocol::error
