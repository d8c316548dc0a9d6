// The error of every decoding step of the protocol library: a reply body that
// could not be read (Read) or not be decoded (Decode, with a message and an
// optional cause).
#pragma once

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "util/debug.h"
#include "util/io.h"
#include "util/result.h"

namespace protocol::error {

// An error value that caused a decoding failure, kept with its text forms so
// that it can be shown and chained without knowing its type. The typed value is
// kept too, for callers and tests that inspect it (`value<T>()`).
class Cause {
 public:
  // `E` needs a debug form (util::debug_fmt) and a text form (`to_string()`).
  template <class E>
  static Cause of(E error) {
    Cause cause;
    cause.debug_ = util::debug_string(error);
    cause.text_ = error_text(error);
    cause.value_ = std::move(error);
    return cause;
  }
  // A cause whose texts are given (errors of facilities without a debug form).
  template <class E>
  static Cause with_texts(E error, std::string text, std::string debug) {
    Cause cause;
    cause.text_ = std::move(text);
    cause.debug_ = std::move(debug);
    cause.value_ = std::move(error);
    return cause;
  }
  // A cause known only by its texts.
  static Cause from_texts(std::string text, std::string debug) {
    Cause cause;
    cause.text_ = std::move(text);
    cause.debug_ = std::move(debug);
    return cause;
  }

  const std::string& text() const { return text_; }
  const std::string& debug() const { return debug_; }
  template <class E>
  const E* value() const {
    return std::any_cast<E>(&value_);
  }

  friend void debug_fmt(util::DebugWriter& w, const Cause& c) { w.raw(c.debug_); }

 private:
  template <class E>
  static std::string error_text(const E& error) {
    if constexpr (requires { error.to_string(); }) {
      return std::string(error.to_string());
    } else {
      return util::debug_string(error);
    }
  }

  std::string text_;
  std::string debug_;
  std::any value_;
};

class Error {
 public:
  struct Read {
    util::IoError io;
  };
  struct Decode {
    std::string message;
    std::optional<Cause> cause;
  };

  static Error read(util::IoError io) { return Error(Read{std::move(io)}); }
  static Error decode(std::string message) {
    return Error(Decode{std::move(message), std::nullopt});
  }
  template <class E>
  static Error decode(std::string message, E cause) {
    if constexpr (std::is_same_v<E, Cause>) {
      return Error(Decode{std::move(message), std::move(cause)});
    } else {
      return Error(Decode{std::move(message), Cause::of(std::move(cause))});
    }
  }

  bool is_read() const { return std::holds_alternative<Read>(v_); }
  bool is_decode() const { return std::holds_alternative<Decode>(v_); }
  const Read* as_read() const { return std::get_if<Read>(&v_); }
  const Decode* as_decode() const { return std::get_if<Decode>(&v_); }

  // The message of a Decode error; empty for Read.
  std::string_view message() const;
  // The text shown to users:
  //   Read:   "Failed to read bytes from response: " + the I/O error's text
  //   Decode: message + ": " + ("None" | "Some(" + cause debug + ")")
  std::string to_string() const;
  // The next error of the chain: the I/O error's text for Read, the cause's for
  // Decode; none when a Decode error has no cause.
  std::optional<std::string> source_text() const;

  // Read(IoError { .. }) or Decode("message", None | Some(..))
  friend void debug_fmt(util::DebugWriter& w, const Error& e);

 private:
  explicit Error(std::variant<Read, Decode> v) : v_(std::move(v)) {}
  std::variant<Read, Decode> v_;
};

template <class T>
using Result = util::Result<T, Error>;

}  // namespace protocol::error
