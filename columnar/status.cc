/*
 * Maps each error code to its printable name and joins that name with the message. For example,
 * code Invalid with message "bad offset" gives "Invalid: bad offset".
 */
#include "columnar/status.h"

namespace columnar {

std::string_view code_name(Error::Code code) {
  switch (code) {
    case Error::Code::Invalid:
      return "Invalid";
    case Error::Code::NotImplemented:
      return "NotImplemented";
    case Error::Code::IoError:
      return "IoError";
    case Error::Code::OutOfMemory:
      return "OutOfMemory";
    case Error::Code::Cancelled:
      return "Cancelled";
    case Error::Code::KeyError:
      return "KeyError";
    case Error::Code::TypeError:
      return "TypeError";
    case Error::Code::Unknown:
      return "Unknown";
  }
  // Reached only for a value outside the named enumerators, such as one cast from an integer.
  return "Unknown";
}

std::string Error::describe() const {
  std::string text(code_name(code));
  text += ": ";
  text += message;
  return text;
}

}  // namespace columnar
