// What every entry of the function table does at the C boundary: checks its
// pointer and text arguments, keeps C++ exceptions inside, and exports the
// error of a failed call into the host's AdbcError.
#pragma once

#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "adbc.h"
#include "capi/objects.h"

namespace capi {

// Copies `error` into the host's structure (when there is one), honouring the
// 1.0.0 / 1.1.0 size rule, and returns its status.
AdbcStatusCode export_error(const Error& error, AdbcError* out);

// INVALID_ARGUMENT "Passed null pointer for argument \"<name>\"".
Error null_pointer(std::string_view argument);

// Checks that `text` is valid UTF-8; the error text names the first bad byte.
Done check_utf8(std::string_view text);

// A text argument that must be present.
Result<std::string_view> text_arg(const char* text, std::string_view argument);
// A text argument that may be null.
Result<std::optional<std::string>> optional_text_arg(const char* text);

// The option-read protocol of the standard: `*length` always receives the
// size the value needs (with its NUL for text); the value is copied only when
// `*length` was at least that large. `buffer` may be null when `*length` is 0.
void copy_option_out(std::span<const uint8_t> value, bool nul_terminated, void* buffer,
                     size_t* length);

// The C name of a table entry, "Adbc" + object + operation, built only when
// an error message needs it.
struct CallName {
  std::string_view object;
  std::string_view operation;
  std::string text() const;
};

// INTERNAL for an exception that reached the C boundary.
Error unexpected_failure(CallName call, const char* what);

// Runs one table entry: its result becomes the status returned to the host;
// an exception escaping the driver becomes INTERNAL.
template <class F>
AdbcStatusCode guarded(AdbcError* error, CallName call, F&& body) noexcept {
  try {
    Done result = body();
    if (result.ok()) return ADBC_STATUS_OK;
    return export_error(result.error(), error);
  } catch (const std::exception& e) {
    return export_error(unexpected_failure(call, e.what()), error);
  } catch (...) {
    return export_error(unexpected_failure(call, nullptr), error);
  }
}

}  // namespace capi
