#include "protocol/src/messages/server_error.h"

#include <pugixml.hpp>
#include <string_view>

#include "protocol/src/utf8.h"

namespace protocol::messages::server_error {
namespace {

// The error of reading the document as a record with the three required fields.
struct XmlError {
  std::string message;
  const std::string& to_string() const { return message; }
  friend void debug_fmt(util::DebugWriter& w, const XmlError& e) {
    w.tuple("XmlError").value(e.message).finish();
  }
};

// The error of converting the body to text.
struct Utf8Error {
  size_t valid_up_to;
  std::string to_string() const {
    return "invalid utf-8 sequence from index " + std::to_string(valid_up_to);
  }
  friend void debug_fmt(util::DebugWriter& w, const Utf8Error& e) {
    w.record("Utf8Error").field("valid_up_to", e.valid_up_to).finish();
  }
};

util::Result<std::string, XmlError> child_text(const pugi::xml_node& root,
                                               const char* name) {
  pugi::xml_node found;
  for (pugi::xml_node child : root.children(name)) {
    if (found) return util::Err{XmlError{std::string("duplicate field `") + name + "`"}};
    found = child;
  }
  if (!found) return util::Err{XmlError{std::string("missing field `") + name + "`"}};
  std::string text;
  for (pugi::xml_node part : found.children()) {
    if (part.type() == pugi::node_pcdata || part.type() == pugi::node_cdata) {
      text += part.value();
    } else if (part.type() == pugi::node_element) {
      return util::Err{XmlError{
          std::string("invalid type: map, expected a string for `") + name + "`"}};
    }
  }
  return text;
}

util::Result<ServerErrorResponse, XmlError> parse_document(std::string_view text) {
  pugi::xml_document doc;
  const auto parsed =
      doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) return util::Err{XmlError{parsed.description()}};
  const pugi::xml_node root = doc.document_element();
  if (!root) return util::Err{XmlError{"no root element"}};
  UTIL_ASSIGN_OR_RETURN(std::string code, child_text(root, "Code"));
  UTIL_ASSIGN_OR_RETURN(std::string message, child_text(root, "Message"));
  UTIL_ASSIGN_OR_RETURN(std::string request_id, child_text(root, "RequestId"));
  return ServerErrorResponse{ServerErrorCode::from_code(std::move(code)),
                             std::move(message), std::move(request_id)};
}

}  // namespace

ServerErrorCode ServerErrorCode::from_code(std::string code) {
  if (code == "SlowDown") return slow_down();
  if (code == "NoSuchKey") return no_such_key();
  return other(std::move(code));
}

const std::string* ServerErrorCode::other_code() const {
  if (const auto* o = std::get_if<Other>(&v_)) return &o->code;
  return nullptr;
}

void debug_fmt(util::DebugWriter& w, const ServerErrorCode& c) {
  if (c.is_slow_down()) {
    w.raw("SlowDown");
  } else if (c.is_no_such_key()) {
    w.raw("NoSuchKey");
  } else {
    w.tuple("Other").value(*c.other_code()).finish();
  }
}

bool operator==(const ServerErrorCode& a, const ServerErrorCode& b) {
  if (a.v_.index() != b.v_.index()) return false;
  const auto* x = a.other_code();
  return x == nullptr || *x == *b.other_code();
}

error::Result<ServerErrorResponse> ServerErrorResponse::from_body(
    std::span<const uint8_t> body) {
  const size_t valid = utf8_valid_prefix(body);
  if (valid != body.size()) {
    return util::Err{error::Error::decode("Failed to convert server error to string",
                                          Utf8Error{valid})};
  }
  auto doc = parse_document(
      std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (!doc.ok()) {
    return util::Err{
        error::Error::decode("Failed to deserialize server error from xml", doc.error())};
  }
  return std::move(doc).value();
}

error::Result<ServerErrorResponse> ServerErrorResponse::from_reader(
    http::ResponseReader reader) {
  UTIL_ASSIGN_OR_RETURN(auto body, std::move(reader).into_bytes());
  return from_body(body);
}

}  // namespace protocol::messages::server_error
