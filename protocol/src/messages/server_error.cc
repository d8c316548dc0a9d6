#include "protocol/src/messages/server_error.h"

#include <expat.h>

#include <algorithm>
#include <array>
#include <memory>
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

// Reads the document with a non-validating XML 1.0 parser, which refuses every
// text that is not well-formed (a second root element, text outside the root, a
// stray "&", an undeclared entity, a character or character reference that XML
// does not allow, ...), and keeps the text of the root's children named Code,
// Message and RequestId exactly as the document holds it, white space included.
// A document type declaration is refused: the server never sends one, and its
// entity declarations are the one way a small document could expand into a
// large text.
class DocumentReader {
 public:
  util::Result<ServerErrorResponse, XmlError> read(std::string_view text) {
    Parser parser(XML_ParserCreate("UTF-8"), &XML_ParserFree);
    if (!parser) return util::Err{XmlError{"out of memory"}};
    parser_ = parser.get();
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &DocumentReader::on_start, &DocumentReader::on_end);
    XML_SetCharacterDataHandler(parser_, &DocumentReader::on_text);
    XML_SetStartDoctypeDeclHandler(parser_, &DocumentReader::on_doctype);
    UTIL_TRY(parse(text));
    for (const Field& f : fields_) {
      if (f.count == 0) return util::Err{XmlError{"missing field `" + f.name + "`"}};
      if (f.count > 1) return util::Err{XmlError{"duplicate field `" + f.name + "`"}};
      if (f.has_element) {
        return util::Err{
            XmlError{"invalid type: map, expected a string for `" + f.name + "`"}};
      }
    }
    return ServerErrorResponse{ServerErrorCode::from_code(std::move(fields_[0].text)),
                               std::move(fields_[1].text), std::move(fields_[2].text)};
  }

 private:
  using Parser = std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)>;
  struct Field {
    std::string name;
    int count = 0;
    bool has_element = false;
    std::string text;
  };

  // The parser takes its input length as an int, so a larger text goes in pieces.
  util::Result<void, XmlError> parse(std::string_view text) {
    constexpr size_t kPiece = size_t{1} << 30;
    do {
      const size_t n = std::min(text.size(), kPiece);
      const bool last = n == text.size();
      if (XML_Parse(parser_, text.data(), static_cast<int>(n), last) != XML_STATUS_OK) {
        if (!refused_.empty()) return util::Err{XmlError{refused_}};
        return util::Err{
            XmlError{std::string(XML_ErrorString(XML_GetErrorCode(parser_))) +
                     " at line " + std::to_string(XML_GetCurrentLineNumber(parser_)) +
                     ", column " + std::to_string(XML_GetCurrentColumnNumber(parser_))}};
      }
      text.remove_prefix(n);
    } while (!text.empty());
    return {};
  }

  static void XMLCALL on_start(void* self, const XML_Char* name, const XML_Char**) {
    auto& r = *static_cast<DocumentReader*>(self);
    if (r.depth_ == 1) {
      for (Field& f : r.fields_) {
        if (f.name == name && ++f.count == 1) r.open_ = &f;
      }
    } else if (r.depth_ == 2 && r.open_ != nullptr) {
      r.open_->has_element = true;
    }
    ++r.depth_;
  }
  static void XMLCALL on_end(void* self, const XML_Char*) {
    auto& r = *static_cast<DocumentReader*>(self);
    if (--r.depth_ == 1) r.open_ = nullptr;
  }
  static void XMLCALL on_text(void* self, const XML_Char* s, int len) {
    auto& r = *static_cast<DocumentReader*>(self);
    if (r.depth_ == 2 && r.open_ != nullptr) r.open_->text.append(s, len);
  }
  static void XMLCALL on_doctype(void* self, const XML_Char*, const XML_Char*,
                                 const XML_Char*, int) {
    auto& r = *static_cast<DocumentReader*>(self);
    r.refused_ = "document type declarations are not accepted";
    XML_StopParser(r.parser_, XML_FALSE);
  }

  XML_Parser parser_ = nullptr;
  std::array<Field, 3> fields_{
      {{"Code", 0, false, {}}, {"Message", 0, false, {}}, {"RequestId", 0, false, {}}}};
  // The field element being read, while the parser is inside its first occurrence.
  Field* open_ = nullptr;
  int depth_ = 0;
  std::string refused_;
};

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
  auto doc = DocumentReader().read(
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
