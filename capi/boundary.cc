#include "capi/boundary.h"

#include <fmt/format.h>

#include <cstring>

namespace capi {

namespace {

void release_exported_error(AdbcError* error) {
  if (error == nullptr) return;
  delete[] error->message;
  error->message = nullptr;
  error->release = nullptr;
}

// The host reads the message as a C string; a NUL inside would cut it short,
// so it is written out as the two characters \0.
std::string printable_message(const std::string& message) {
  if (message.find('\0') == std::string::npos) return message;
  std::string out;
  for (char c : message) {
    if (c == '\0') {
      out += "\\0";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

AdbcStatusCode export_error(const Error& error, AdbcError* out) {
  const auto status = static_cast<AdbcStatusCode>(error.status);
  if (out == nullptr) return status;
  // Only a host that announced the 1.1.0 layout has the two trailing fields.
  const bool extended = out->vendor_code == ADBC_ERROR_VENDOR_CODE_PRIVATE_DATA;
  if (out->release != nullptr) out->release(out);

  const std::string message = printable_message(error.message);
  char* text = new char[message.size() + 1];
  std::memcpy(text, message.c_str(), message.size() + 1);

  out->message = text;
  out->vendor_code = error.vendor_code;
  std::memcpy(out->sqlstate, error.sqlstate.data(), sizeof(out->sqlstate));
  out->release = &release_exported_error;
  if (extended) out->private_data = nullptr;  // private_driver belongs to the host
  return status;
}

std::string CallName::text() const {
  return std::string("Adbc").append(object).append(operation);
}

Error unexpected_failure(CallName call, const char* what) {
  std::string message = "Unexpected failure in " + call.text();
  if (what != nullptr) message.append(": ").append(what);
  return Error::make(Status::Internal, std::move(message));
}

Error null_pointer(std::string_view argument) {
  return Error::make(Status::InvalidArgument,
                     fmt::format("Passed null pointer for argument \"{}\"", argument));
}

namespace {

bool is_continuation(uint8_t byte) { return (byte & 0xC0) == 0x80; }

// Width of the sequence a lead byte starts, and the range its second byte must
// fall in (the ranges exclude overlong forms, surrogates and values beyond
// U+10FFFF). Width 0: not a lead byte.
struct LeadByte {
  size_t width;
  uint8_t second_min;
  uint8_t second_max;
};

LeadByte lead_byte(uint8_t byte) {
  if (byte < 0x80) return {1, 0, 0};
  if (byte >= 0xC2 && byte <= 0xDF) return {2, 0x80, 0xBF};
  if (byte == 0xE0) return {3, 0xA0, 0xBF};
  if (byte == 0xED) return {3, 0x80, 0x9F};
  if (byte >= 0xE1 && byte <= 0xEF) return {3, 0x80, 0xBF};
  if (byte == 0xF0) return {4, 0x90, 0xBF};
  if (byte >= 0xF1 && byte <= 0xF3) return {4, 0x80, 0xBF};
  if (byte == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

}  // namespace

Done check_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  size_t i = 0;
  while (i < text.size()) {
    const LeadByte lead = lead_byte(bytes[i]);
    if (lead.width == 1) {
      ++i;
      continue;
    }
    // `valid` counts the bytes of the sequence that were acceptable so far.
    size_t valid = lead.width == 0 ? 0 : 1;
    if (valid == 1 && i + 1 < text.size() && bytes[i + 1] >= lead.second_min &&
        bytes[i + 1] <= lead.second_max) {
      valid = 2;
      while (valid < lead.width && i + valid < text.size() &&
             is_continuation(bytes[i + valid])) {
        ++valid;
      }
    }
    if (lead.width != 0 && valid == lead.width) {
      i += valid;
      continue;
    }
    if (valid > 0 && i + valid == text.size()) {
      return util::Err{
          Error::make(Status::Internal,
                      fmt::format("incomplete utf-8 byte sequence from index {}", i))};
    }
    return util::Err{Error::make(
        Status::Internal, fmt::format("invalid utf-8 sequence of {} bytes from index {}",
                                      valid == 0 ? 1 : valid, i))};
  }
  return {};
}

Result<std::string_view> text_arg(const char* text, std::string_view argument) {
  if (text == nullptr) return util::Err{null_pointer(argument)};
  std::string_view view(text);
  UTIL_TRY(check_utf8(view));
  return view;
}

Result<std::optional<std::string>> optional_text_arg(const char* text) {
  if (text == nullptr) return std::optional<std::string>();
  std::string_view view(text);
  UTIL_TRY(check_utf8(view));
  return std::optional<std::string>(std::string(view));
}

void copy_option_out(std::span<const uint8_t> value, bool nul_terminated, void* buffer,
                     size_t* length) {
  const size_t needed = value.size() + (nul_terminated ? 1 : 0);
  if (buffer != nullptr && *length >= needed) {
    auto* out = static_cast<uint8_t*>(buffer);
    if (!value.empty()) std::memcpy(out, value.data(), value.size());
    if (nul_terminated) out[value.size()] = 0;
  }
  *length = needed;
}

}  // namespace capi
