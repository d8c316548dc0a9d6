// Structured logging: events with a level, a target naming the module, a message
// and named fields, inside the spans entered on the calling thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace logging {

enum class Level : uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// One named field; `value` is already in its final text (bare or debug form).
struct Field {
  std::string_view name;
  std::string value;
};

// Whether an event of `level` for `target` would be written; lets callers skip
// building expensive fields.
bool enabled(Level level, std::string_view target);

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

// A span entered on the calling thread for the lifetime of the object; its
// closing is logged with its busy and idle time.
class Span {
 public:
  Span(Level level, std::string_view target, std::string_view name,
       std::initializer_list<Field> fields = {});
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

 private:
  void* impl_ = nullptr;
};

// Targets are module paths below the library's root module.
inline std::string target(std::string_view module_path) {
  return std::string("adbc_driver_verodo::").append(module_path);
}

}  // namespace logging
