// Structured logging: events with a level, a target naming the module, a message
// and named fields, inside the spans entered on the calling thread.
//
// Until the facility is initialised (logging/init.h) every event is dropped and
// `enabled` answers false, so a disabled event costs one check. The macros below
// check first and build the fields only for events that will be written:
//
//   LOGGING_INFO(kTarget, "AdbcStatement::execute", logging::debug_field("state", s));
//   LOGGING_SPAN(span, logging::Level::Info, kTarget, "query",
//                logging::text_field("txid", txid));
//
// with `constexpr std::string_view kTarget = LOGGING_TARGET("adbc::statement");`.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "util/debug.h"

namespace logging {

enum class Level : uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// One named field; `value` is already in its final text (bare or debug form).
struct Field {
  std::string_view name;
  std::string value;
};

// A field in text form: the value as `fmt` prints it, e.g. 42 or abc (bare).
template <class T>
Field text_field(std::string_view name, const T& value) {
  return Field{name, fmt::to_string(value)};
}

// A field in debug form (util/debug.h), e.g. "abc" (quoted) or Some(1).
template <class T>
Field debug_field(std::string_view name, const T& value) {
  return Field{name, util::debug_string(value)};
}

// Whether an event of `level` for `target` would be written; lets callers skip
// building expensive fields.
bool enabled(Level level, std::string_view target);

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

// A span entered on the calling thread for the lifetime of the object; its
// closing is logged with its busy and idle time. A span whose level is filtered
// out (or a default-constructed one) records nothing.
class Span {
 public:
  Span() = default;
  Span(Level level, std::string_view target, std::string_view name,
       std::initializer_list<Field> fields = {});
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

 private:
  void* impl_ = nullptr;
};

// Names the calling thread in log lines ("keepalive-thread", "fetcher-thread-0").
// Unlike the platform's thread name this is not cut to 15 characters. A thread
// without a name shows as "main" (the process's first thread) or "ThreadId(N)".
void set_thread_name(std::string_view name);

// Targets are module paths below the library's root module.
inline std::string target(std::string_view module_path) {
  return std::string("adbc_driver_verodo::").append(module_path);
}

}  // namespace logging

// The target of a module as a string literal, for constants:
// LOGGING_TARGET("client::zerv") is "adbc_driver_verodo::client::zerv".
#define LOGGING_TARGET(module_path) "adbc_driver_verodo::" module_path

// Emits an event when its level is enabled for the target; the fields (any number
// of `logging::Field` expressions) are evaluated only then.
#define LOGGING_EVENT(level, target, message, ...)                  \
  do {                                                              \
    if (::logging::enabled((level), (target))) {                    \
      ::logging::emit((level), (target), (message), {__VA_ARGS__}); \
    }                                                               \
  } while (0)

#define LOGGING_ERROR(target, message, ...) \
  LOGGING_EVENT(::logging::Level::Error, target, message, __VA_ARGS__)
#define LOGGING_WARN(target, message, ...) \
  LOGGING_EVENT(::logging::Level::Warn, target, message, __VA_ARGS__)
#define LOGGING_INFO(target, message, ...) \
  LOGGING_EVENT(::logging::Level::Info, target, message, __VA_ARGS__)
#define LOGGING_DEBUG(target, message, ...) \
  LOGGING_EVENT(::logging::Level::Debug, target, message, __VA_ARGS__)
#define LOGGING_TRACE(target, message, ...) \
  LOGGING_EVENT(::logging::Level::Trace, target, message, __VA_ARGS__)

// Declares the span `var`, entered until the end of the enclosing scope; the fields
// are evaluated only when the span's level is enabled for the target.
#define LOGGING_SPAN(var, level, target, name, ...)                                     \
  ::logging::Span var = ::logging::enabled((level), (target))                           \
                            ? ::logging::Span((level), (target), (name), {__VA_ARGS__}) \
                            : ::logging::Span()
