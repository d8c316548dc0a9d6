// Placeholder until the logging facility lands: drops every event.
#include "logging/log.h"

namespace logging {

bool enabled(Level, std::string_view) { return false; }
void emit(Level, std::string_view, std::string_view, std::initializer_list<Field>) {}
Span::Span(Level, std::string_view, std::string_view, std::initializer_list<Field>) {}
Span::~Span() = default;

}  // namespace logging
