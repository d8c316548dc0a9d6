// Errors of the columnar layer: building, reading, validating and converting
// Arrow data. They travel as values (`Result`), never as exceptions.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "util/result.h"

namespace columnar {

struct Error {
  enum class Code {
    Invalid,         // malformed data or an argument that does not fit
    NotImplemented,  // a valid feature this layer does not handle
    IoError,         // the byte source or sink failed
    OutOfMemory,     // an allocation failed or a size does not fit
    Cancelled,       // the producer was stopped
    KeyError,        // a name or key was not found
    TypeError,       // data cannot take the asked-for type (a failed cast)
    Unknown,         // a foreign producer reported a failure without a cause
  };

  Code code = Code::Unknown;
  std::string message;

  // The text shown to users: the message alone. The code travels separately so
  // that callers wrapping a message ("Failed to ...: {}") do not repeat a prefix.
  const std::string& to_string() const { return message; }
  // The code's name followed by the message, for logs and test failures.
  std::string describe() const;

  static Error invalid(std::string m) { return {Code::Invalid, std::move(m)}; }
  static Error not_implemented(std::string m) {
    return {Code::NotImplemented, std::move(m)};
  }
  static Error io(std::string m) { return {Code::IoError, std::move(m)}; }
  static Error out_of_memory(std::string m) { return {Code::OutOfMemory, std::move(m)}; }
  static Error cancelled(std::string m) { return {Code::Cancelled, std::move(m)}; }
  static Error key(std::string m) { return {Code::KeyError, std::move(m)}; }
  static Error type(std::string m) { return {Code::TypeError, std::move(m)}; }
  static Error unknown(std::string m) { return {Code::Unknown, std::move(m)}; }

  friend bool operator==(const Error&, const Error&) = default;
};

// The name of a code: "Invalid", "NotImplemented", ...
std::string_view code_name(Error::Code code);

template <class T>
using Result = util::Result<T, Error>;
using Status = util::Result<void, Error>;

// `return columnar::fail(Error::Code::Invalid, "...")` converts into any Result.
inline util::Err<Error> fail(Error::Code code, std::string message) {
  return util::Err{Error{code, std::move(message)}};
}
inline util::Err<Error> invalid(std::string message) {
  return fail(Error::Code::Invalid, std::move(message));
}

}  // namespace columnar
