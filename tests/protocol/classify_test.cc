/*
 * Checks how a raw HTTP reply to a commit request is classified. deserialize_response_for looks at
 * the status first: 200 and 204 give an ok response without touching the body, other codes from
 * 100 to 999 read the body as UTF-8 and parse it as an XML server error of code, message and
 * request id, and codes outside that range fail. Results are compared through their debug
 * rendering or their error text.
 */
#include <gtest/gtest.h>

#include "protocol/src/messages/data.h"
#include "protocol/src/messages/handshake.h"
#include "protocol/src/messages/ingest.h"
#include "protocol/src/messages/listing.h"
#include "protocol/src/messages/mod.h"
#include "protocol/src/messages/query.h"
#include "protocol/src/messages/table_ddl.h"
#include "protocol/src/messages/table_stats.h"
#include "protocol/src/messages/transaction.h"
#include "tests/protocol/test_support.h"
#include "util/debug.h"

namespace protocol::messages {
namespace {

using testing::Reply;
using transaction::CommitTransactionRequest;

// Every request the API client sends implements the request interface.
template <class... R>
constexpr bool all_requests = (Request<R> && ...);
// A compile-time check that each listed type satisfies the Request concept; the fold expression is
// false if any one of them does not.
static_assert(
    all_requests<handshake::GetVersionRequest, handshake::LegacyGetCapabilitiesRequest,
                 handshake::GetCapabilitiesRequest, transaction::StartTransactionRequest,
                 CommitTransactionRequest, transaction::RollbackTransactionRequest,
                 table_ddl::CreateTableRequest, table_ddl::DropTableRequest,
                 ingest::InsertRowsRequest, listing::ListEntriesRequest<listing::Schema>,
                 listing::ListEntriesRequest<listing::Table>,
                 listing::ListEntriesRequest<listing::Column>,
                 table_stats::GetTableStatsRequest, query::StartQueryRequest,
                 query::GetQueryStatusRequest, query::FinishQueryRequest,
                 data::GetDataRequest, data::FinishDataRequest>);

constexpr const char* kSlowDown =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>SlowDown</Code>"
    "<Message>Please &amp; slow down</Message><RequestId>r-1</RequestId></Error>";

// Classifies the built reply as the answer to a commit request, whose success renders as
// Ok(EmptyResponse).
auto classify(const Reply& reply) {
  return deserialize_response_for<CommitTransactionRequest>(reply.build());
}

TEST(ClassifyTest, SuccessStatusesNeverReadTheBody) {
  for (uint16_t status : {200, 204}) {
    // The body is not XML, so success here shows that the body never reaches the parser.
    auto r = classify(Reply{status, {}, testing::bytes("not xml")});
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r->is_ok());
    EXPECT_EQ(util::debug_string(*r), "Ok(EmptyResponse)");
  }
}

TEST(ClassifyTest, OtherStatusesAreServerErrors) {
  // 201, 202 and 206 are 2xx codes yet still read as errors: only 200 and 204 count as success.
  for (uint16_t status : {100, 201, 202, 206, 301, 404, 503, 999}) {
    auto r = classify(Reply{status, {}, testing::bytes(kSlowDown)});
    ASSERT_TRUE(r.ok()) << status;
    ASSERT_TRUE(r->is_error()) << status;
    EXPECT_TRUE(r->server_error().error_code.is_slow_down());
    // The &amp; in the document's message is decoded to a plain ampersand.
    EXPECT_EQ(util::debug_string(*r),
              R"(Error(ServerErrorResponse { error_code: SlowDown, )"
              R"(message: "Please & slow down", request_id: "r-1" }))");
  }
}

TEST(ClassifyTest, InvalidStatusCodes) {
  for (uint16_t status : {0, 99, 1000, 65535}) {
    auto r = classify(Reply{status, {}, {}});
    // 0, 99, 1000 and 65535 all lie outside 100 to 999, and the error text repeats the status.
    EXPECT_EQ(testing::error_text(r),
              "Invalid HTTP status code: " + std::to_string(status) +
                  ": Some(InvalidStatusCode)");
  }
}

TEST(ClassifyTest, ServerErrorDocuments) {
  struct Case {
    std::string body;
    std::string debug;  // of the Response, or of the error text when it fails
  };
  const std::string xml_error =
      "Failed to deserialize server error from xml: Some(XmlError(";
  // In order: codes match case-sensitively, so "slowdown" is Other; the root's name is unchecked
  // and unknown elements are skipped; an empty code is Other(""); an empty body, a missing
  // RequestId, a repeated Code or an unclosed root fail to parse; bytes that are not UTF-8 fail
  // before parsing.
  for (
      const auto& [body, expected] : std::vector<Case>{
          {"<Error><Code>slowdown</Code><Message>m</Message><RequestId>r</RequestId></"
           "Error>",
           R"(Error(ServerErrorResponse { error_code: Other("slowdown"), message: "m", request_id: "r" }))"},
          {"<E><Code>NoSuchKey</Code><Resource>/x</Resource><Message/><RequestId>r</"
           "RequestId></E>",
           R"(Error(ServerErrorResponse { error_code: NoSuchKey, message: "", request_id: "r" }))"},
          {"<Error><Code></Code><Message>a\tb</Message><RequestId>r</RequestId></Error>",
           R"(Error(ServerErrorResponse { error_code: Other(""), message: "a\tb", request_id: "r" }))"},
          {"", xml_error},
          {"<Error><Code>SlowDown</Code><Message>m</Message></Error>", xml_error},
          {"<Error><Code>A</Code><Code>B</Code><Message>m</Message><RequestId>r</"
           "RequestId></Error>",
           xml_error},
          {"<Error><Code>A</Code><Message>m</Message><RequestId>r</RequestId>",
           xml_error},
          {"not xml at all", xml_error},
          {"\xFF\xFE<Error/>",
           "Failed to convert server error to string: Some(Utf8Error { valid_up_to: 0 "
           "})"},
      }) {
    auto r = classify(Reply{500, {}, testing::bytes(body)});
    if (r.ok()) {
      EXPECT_EQ(util::debug_string(*r), expected) << body;
    } else {
      // Only the first expected.size() characters are compared, so the parser's detail after the
      // opening parenthesis is left open.
      EXPECT_EQ(testing::error_text(r).substr(0, expected.size()), expected) << body;
    }
  }
}

// A document must be well-formed XML 1.0 as a whole, not only around the three
// fields; the fields' text is kept exactly as written.
TEST(ClassifyTest, ServerErrorDocumentsMustBeWellFormed) {
  const std::string fields = "<Code>C</Code><Message>m</Message><RequestId>r</RequestId>";
  const std::string doc = "<Error>" + fields + "</Error>";
  // Rejected: content outside a single root, a bare ampersand, an undefined entity such as &nbsp;,
  // a control character, references to characters XML forbids, a closing tag in other case, a
  // repeated attribute, and an entity declared in a DTD.
  for (const std::string& body : std::vector<std::string>{
           doc + "<Error>" + fields + "</Error>",  // two root elements
           "text" + doc,
           doc + "text",
           "<Error><Code>a & "
           "b</Code><Message>m</Message><RequestId>r</RequestId></Error>",
           "<Error><Code>&nbsp;</Code><Message>m</Message><RequestId>r</RequestId></"
           "Error>",
           "<Error><Code>a\x01"
           "b</Code><Message>m</Message><RequestId>r</RequestId></Error>",
           "<Error><Code>a&#0;b</Code><Message>m</Message><RequestId>r</RequestId></"
           "Error>",
           "<Error><Code>a&#xFFFE;b</Code><Message>m</Message><RequestId>r</RequestId>"
           "</Error>",
           "<Error><Code>a</Code><Message>m</Message><RequestId>r</RequestId></error>",
           "<Error a='1' a='2'>" + fields + "</Error>",  // attribute given twice
           "<!DOCTYPE Error [<!ENTITY e 'x'>]><Error><Code>&e;</Code><Message>m</Message>"
           "<RequestId>r</RequestId></Error>",
       }) {
    auto r = classify(Reply{500, {}, testing::bytes(body)});
    ASSERT_FALSE(r.ok()) << body;
    // message() holds only the top-level text, without the cause that error_text appends.
    EXPECT_EQ(r.error().message(), "Failed to deserialize server error from xml") << body;
  }

  struct Case {
    std::string body;
    std::string code, message, request_id;
  };
  // Accepted: whitespace in fields is kept, the declared encoding is ignored, comments and a
  // trailing newline around the root are allowed, and entities, character references and CDATA are
  // decoded in place, so a&amp;&lt;&#65;&#x42; followed by CDATA <&> gives a&<AB<&>.
  for (const auto& [body, code, message, request_id] : std::vector<Case>{
           {"<Error><Code>C</Code><Message>   </Message><RequestId> "
            "r\n</RequestId></Error>",
            "C", "   ", " r\n"},
           // The body is UTF-8 whatever the declaration says.
           {"<?xml version='1.0' encoding='ISO-8859-1'?>\n<!-- c --> "
            "<Error><Code>C</Code>"
            "<Message>\u00e9</Message><RequestId>r</RequestId></Error>\n",
            "C", "\u00e9", "r"},
           {"<Error><Code>a&amp;&lt;&#65;&#x42;<![CDATA[<&>]]></Code><Message>\u00e9</"
            "Message>"
            "<RequestId>r</RequestId></Error>",
            "a&<AB<&>", "\u00e9", "r"},
       }) {
    auto r = classify(Reply{500, {}, testing::bytes(body)});
    ASSERT_TRUE(r.ok()) << body << ": " << testing::error_text(r);
    const auto& e = r->server_error();
    // from_code maps known names to their own codes and everything else to Other, so comparing
    // with it checks that mapping too.
    EXPECT_EQ(e.error_code, ServerErrorCode::from_code(code)) << body;
    EXPECT_EQ(e.message, message) << body;
    EXPECT_EQ(e.request_id, request_id) << body;
  }
}

TEST(ClassifyTest, ServerErrorBodyReadFailure) {
  http::HttpResponse reply;
  reply.status = 500;
  // The stream yields the first bytes and then fails with a timeout, so reading the error body
  // fails midway and the IO error's text is reported.
  reply.body = std::make_unique<testing::FailingStream>(
      testing::bytes("<Err"), util::IoError{util::IoError::Kind::TimedOut, "timed out"});
  auto r = deserialize_response_for<CommitTransactionRequest>(std::move(reply));
  EXPECT_EQ(testing::error_text(r), "Failed to read bytes from response: timed out");
}

TEST(ClassifyTest, ServerErrorCodeEquality) {
  EXPECT_EQ(ServerErrorCode::from_code("SlowDown"), ServerErrorCode::slow_down());
  EXPECT_EQ(ServerErrorCode::from_code("x"), ServerErrorCode::other("x"));
  // Other codes compare by their text, and distinct named codes are unequal.
  EXPECT_FALSE(ServerErrorCode::from_code("x") == ServerErrorCode::other("y"));
  EXPECT_FALSE(ServerErrorCode::no_such_key() == ServerErrorCode::slow_down());
}

}  // namespace
}  // namespace protocol::messages
