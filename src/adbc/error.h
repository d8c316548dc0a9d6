// The ADBC error record every failure leaves the driver as, and the helpers
// that build and extend it on its way up to the C-interface layer.
#pragma once

#include <fmt/format.h>

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/io.h"
#include "util/result.h"

namespace adbc::error {

// ADBC status codes, with the numbers of the C interface.
enum class Status : uint8_t {
  Ok = 0,
  Unknown = 1,
  NotImplemented = 2,
  NotFound = 3,
  AlreadyExists = 4,
  InvalidArgument = 5,
  InvalidState = 6,
  InvalidData = 7,
  Integrity = 8,
  Internal = 9,
  Io = 10,
  Cancelled = 11,
  Timeout = 12,
  Unauthenticated = 13,
  Unauthorized = 14,
};

struct ErrorDetail {
  std::string key;
  std::vector<uint8_t> value;
};

// One failure as the host sees it. This driver always leaves vendor_code 0,
// sqlstate zeroed and details absent; the fields exist so that the record
// mirrors the C structure it is exported into.
struct AdbcError {
  std::string message;
  Status status = Status::Unknown;
  int32_t vendor_code = 0;
  std::array<char, 5> sqlstate{};
  std::optional<std::vector<ErrorDetail>> details;
  // Not exported: the server answered that the request's transaction no longer
  // exists, so the operation that met it must not use or end that id again.
  bool transaction_gone = false;

  static AdbcError make(Status status, std::string message) {
    AdbcError error;
    error.status = status;
    error.message = std::move(message);
    return error;
  }
};

template <class T>
using Result = util::Result<T, AdbcError>;

// Types with a text form: anything that is text already, has a `to_string()`
// member, or can be formatted by fmt.
template <class E>
concept HasTextForm = std::convertible_to<const E&, std::string_view> ||
    requires(const E& e) {
  { e.to_string() } -> std::convertible_to<std::string_view>;
} || fmt::is_formattable<E>::value;

template <HasTextForm E>
std::string text_form(const E& error) {
  if constexpr (std::convertible_to<const E&, std::string_view>) {
    return std::string(std::string_view(error));
  } else if constexpr (requires { error.to_string(); }) {
    return std::string(std::string_view(error.to_string()));
  } else {
    return fmt::format("{}", error);
  }
}

// The text with every line after the first indented by four spaces. Lines end
// at "\n" (a "\r" before it goes with it); a final line feed adds no empty line.
std::string indent(std::string_view text);

// The indented text form of a component error.
template <HasTextForm E>
std::string format_error(const E& error) {
  return indent(text_form(error));
}

// An ADBC error with `status` whose message is the indented text of `error`.
template <HasTextForm E>
AdbcError from_source(Status status, const E& error) {
  return AdbcError::make(status, format_error(error));
}

// An I/O failure: status IO with the indented operating-system text.
AdbcError io(const util::IoError& error);

// Component errors that know their own ADBC conversion provide
// `adbc::error::AdbcError to_adbc_error(const E&)` next to their type (found by
// argument-dependent lookup); `combine` uses it.
inline AdbcError to_adbc_error(const AdbcError& error) { return error; }

template <class E>
concept ConvertsToAdbcError = requires(const E& e) {
  { to_adbc_error(e) } -> std::same_as<AdbcError>;
};

// Results that carry an ADBC error and can therefore take a context line or a
// second error.
template <class R>
concept HasContext = std::same_as<typename R::error_type, AdbcError>;

// Puts `ctx` on a line of its own before the message of an error result.
std::string with_context(std::string_view ctx, std::string_view message);

template <HasContext R>
R context(R result, std::string_view ctx) {
  if (!result.ok()) result.error().message = with_context(ctx, result.error().message);
  return result;
}

// Appends the failure of `second` after the failure of `first`.
std::string combined_message(std::string_view first, std::string_view second_indented);

// Joins the outcomes of two pieces of work where `second` ends what `first`
// began (both have already run): the first error wins and the second error's
// text is appended to it; a lone second error is converted with its own status.
// A success value of `first` dropped here is released by its destructor.
template <HasContext R, class E>
requires HasTextForm<E> && ConvertsToAdbcError<E> R
combine(R first, util::Result<void, E> second) {
  if (second.ok()) return first;
  if (first.ok()) return util::Err{to_adbc_error(second.error())};
  first.error().message =
      combined_message(first.error().message, format_error(second.error()));
  return first;
}

}  // namespace adbc::error

template <>
struct fmt::formatter<adbc::error::AdbcError> : fmt::formatter<std::string_view> {
  auto format(const adbc::error::AdbcError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message, ctx);
  }
};
