/*
 * Text helpers for ADBC error messages: indenting continuation lines, adding a context line, and
 * joining two failures.
 */
#include "src/adbc/error.h"

namespace adbc::error {

std::string indent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool first = true;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A "\r" is dropped only when a "\n" follows it, so a final "\r" with no line feed stays in
    // the text.
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (!first) out += "\n    ";
    out += line;
    first = false;
    // For "a\nb\n", the loop stops once the text is empty after "b", so the result is "a\n    b"
    // with no empty last line.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

AdbcError io(const util::IoError& error) { return from_source(Status::Io, error); }

std::string with_context(std::string_view ctx, std::string_view message) {
  std::string out;
  // The 5 is the length of the "\n    " separator.
  out.reserve(ctx.size() + 5 + message.size());
  out.append(ctx).append("\n    ").append(message);
  return out;
}

std::string combined_message(std::string_view first, std::string_view second_indented) {
  std::string out(first);
  out.append("While the above error, another occured: ")
      .append(second_indented)
      .append("\n");
  return out;
}

}  // namespace adbc::error
