/*
 * Tests the HTTP layer of the protocol: wire names for headers, query keys and methods, and header
 * lookup on a response reader that ignores case, trims the value and takes the first match. It
 * also covers unsigned and boolean header parsing, errors while reading the body, request bodies
 * that own or borrow bytes, transaction id parsing and printing, table reference rendering, and
 * decode errors that have no cause. Replies are built with Reply and read through its reader, and
 * error checks compare the full text, including the cause suffix.
 */
#include "protocol/src/http.h"

#include <gtest/gtest.h>

#include "protocol/src/lib.h"
#include "tests/protocol/test_support.h"
#include "util/debug.h"

namespace protocol {
namespace {

using http::Header;
using testing::Reply;

// Most header wire names are lowercase with a prefix, but ServerVersion maps to the standard
// "Server" header. url_query yields the key followed by "=", ready for a value.
TEST(HeaderTest, WireNamesQueryKeysAndMethods) {
  EXPECT_EQ(http::wire_name(Header::TxId), "tabular-txid");
  EXPECT_EQ(http::wire_name(Header::ProtoBufSize), "tabular-protobuf-size");
  EXPECT_EQ(http::wire_name(Header::ServerVersion), "Server");
  EXPECT_EQ(http::wire_name(Header::EndUser), "end-user");
  EXPECT_EQ(util::debug_string(Header::ServerVersionQuery), "ServerVersionQuery");
  EXPECT_EQ(http::url_query(http::QueryKey::Transaction), "transaction=");
  EXPECT_EQ(http::url_query(http::QueryKey::RunQuery), "verodo-run-query=");
  EXPECT_EQ(http::query_key_text(http::QueryKey::Stats), "stats");
  EXPECT_EQ(http::method_name(http::Method::Delete), "DELETE");
}

TEST(HeaderTest, LookupIsCaseInsensitiveTrimmedAndTakesTheFirst) {
  // Two headers differ only in case. The first one wins and its spaces and tab are trimmed, so the
  // lookup gives "17" and the number parse gives 17, not 18.
  Reply reply{200, {{"TABULAR-TXID", "  17\t"}, {"tabular-txid", "18"}}, {}};
  auto reader = reply.reader();
  ASSERT_TRUE(reader.header(Header::TxId).ok());
  EXPECT_EQ(*reader.header(Header::TxId), "17");
  EXPECT_EQ(*reader.parse_header_u64(Header::TxId), 17u);
}

TEST(HeaderTest, NonAsciiOrControlValueCountsAsMissing) {
  // A value with a non-ASCII byte, DEL or another control byte is treated as if the header were
  // absent. The error is therefore the missing-header one, not a parse error.
  for (std::string value : {"1\xC3\xA9", "1\x7f", "a\x01"}) {
    Reply reply{200, {{"tabular-txid", value}}, {}};
    EXPECT_EQ(testing::error_text(reply.reader().header(Header::TxId)),
              "Missing header 'tabular-txid': None");
  }
  Reply absent{200, {}, {}};
  EXPECT_EQ(testing::error_text(absent.reader().header(Header::NextKey)),
            "Missing header 'tabular-next-key': None");
}

TEST(HeaderTest, UnsignedValues) {
  struct Case {
    std::string value;
    std::string error;  // empty: parses as 17 (or max)
  };
  const std::string prefix = "Failed to parse 'tabular-txid' header with value: ";
  // A plus sign, surrounding white space and leading zeros are accepted. A minus sign, inner
  // space, lone plus, empty value and overflow are each rejected, and the error names the parse
  // error's kind.
  for (const auto& [value, error] : std::vector<Case>{
           {"+17", ""},
           {" 17 ", ""},
           {"0017", ""},
           {"\xC2\xA0"
            "17\xE3\x80\x80",
            ""},  // Unicode white space is trimmed too
           {"-1", prefix + "-1: Some(ParseIntError { kind: InvalidDigit })"},
           {"1 7", prefix + "1 7: Some(ParseIntError { kind: InvalidDigit })"},
           {"+", prefix + "+: Some(ParseIntError { kind: InvalidDigit })"},
           {"", prefix + ": Some(ParseIntError { kind: Empty })"},
           {"18446744073709551616",
            prefix + "18446744073709551616: Some(ParseIntError { kind: PosOverflow })"},
       }) {
    Reply reply{200, {{"tabular-txid", value}}, {}};
    auto parsed = reply.reader().parse_header_u64(Header::TxId);
    if (error.empty()) {
      ASSERT_TRUE(parsed.ok()) << value;
      EXPECT_EQ(*parsed, 17u) << value;
    } else {
      EXPECT_EQ(testing::error_text(parsed), error) << value;
    }
  }
  // The largest 64-bit unsigned value still parses exactly, so only values past it overflow.
  Reply max{200, {{"tabular-txid", "18446744073709551615"}}, {}};
  EXPECT_EQ(*max.reader().parse_header_u64(Header::TxId), UINT64_MAX);
}

// After trimming, only the exact lowercase words true and false are accepted; "True" is a parse
// error.
TEST(HeaderTest, BooleanValues) {
  Reply yes{200, {{"tabular-is-truncated", "true"}}, {}};
  EXPECT_TRUE(*yes.reader().parse_header_bool(Header::IsTruncated));
  Reply no{200, {{"tabular-is-truncated", " false"}}, {}};
  EXPECT_FALSE(*no.reader().parse_header_bool(Header::IsTruncated));
  Reply capital{200, {{"tabular-is-truncated", "True"}}, {}};
  auto parsed = capital.reader().parse_header_bool(Header::IsTruncated);
  EXPECT_EQ(testing::error_text(parsed),
            "Failed to parse 'tabular-is-truncated' header with value: True: "
            "Some(ParseBoolError)");
  // The debug form shows the Decode variant with its message and its cause, where to_string joins
  // the two with a colon.
  EXPECT_EQ(util::debug_string(parsed.error()),
            R"(Decode("Failed to parse 'tabular-is-truncated' header with value: True", )"
            R"(Some(ParseBoolError)))");
}

TEST(ResponseReaderTest, IntoBytesReportsReadErrors) {
  http::HttpResponse r;
  r.status = 200;
  // The stream returns "abc" and then the I/O error. into_bytes fails as a whole instead of
  // returning the partial bytes, and keeps the I/O error as its source.
  r.body = std::make_unique<testing::FailingStream>(
      testing::bytes("abc"),
      util::IoError{util::IoError::Kind::ConnectionReset, "reset"});
  auto body = http::ResponseReader(std::move(r)).into_bytes();
  ASSERT_FALSE(body.ok());
  EXPECT_TRUE(body.error().is_read());
  EXPECT_EQ(body.error().to_string(), "Failed to read bytes from response: reset");
  EXPECT_EQ(util::debug_string(body.error()),
            R"(Read(IoError { kind: ConnectionReset, message: "reset" }))");
  EXPECT_EQ(body.error().source_text(), "reset");

  http::HttpResponse no_body;
  no_body.status = 204;
  // A response that has no body stream reads as empty bytes rather than as an error.
  EXPECT_TRUE(http::ResponseReader(std::move(no_body)).into_bytes()->empty());
}

TEST(RequestBodyTest, OwnedAndViewed) {
  const auto held = testing::bytes("xyz");
  // A view borrows the caller's buffer: its data pointer is held's own, so held must outlive the
  // view. An owned body keeps its own bytes.
  auto view = http::Body::view(held);
  EXPECT_FALSE(view.is_owned());
  EXPECT_EQ(view.bytes().data(), held.data());
  auto owned = http::Body::owned(testing::bytes("ab"));
  EXPECT_TRUE(owned.is_owned());
  EXPECT_EQ(owned.size(), 2u);
  EXPECT_TRUE(http::Body().empty());
}

TEST(TxIdTest, ParsesPrintsAndSends) {
  // Parsing is decimal and allows leading zeros, so "0042" gives 42. to_string and the debug form
  // print hex (TxId(0x2a)), while the header value is sent as decimal.
  auto id = TxId::from_str("0042");
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id->value, 42u);
  EXPECT_EQ(id->to_string(), "TxId(0x2a)");
  EXPECT_EQ(util::debug_string(*id), "TxId(0x2a)");
  EXPECT_EQ(id->header_value(), "42");
  EXPECT_EQ(TxId{0}.to_string(), "TxId(0x0)");

  auto bad = TxId::from_str("abc");
  EXPECT_EQ(testing::error_text(bad),
            "Failed to parse txid: Some(ParseIntError { kind: InvalidDigit })");
  // The cause is stored as a ParseIntError that can be recovered by type. source_text gives that
  // error's display text, not its debug form.
  ASSERT_NE(bad.error().as_decode()->cause->value<ParseIntError>(), nullptr);
  EXPECT_EQ(bad.error().source_text(), "invalid digit found in string");
  EXPECT_FALSE(TxId::from_str(" 1").ok());  // not trimmed
}

TEST(TableRefTest, TextDebugAndPath) {
  TableRef t{"s", "t"};
  // to_string wraps each part in double quotes without escaping any inside them, so a quote in a
  // name shows up bare, while the debug form escapes it. path joins the two parts with a slash.
  EXPECT_EQ(t.to_string(), "\"s\".\"t\"");
  EXPECT_EQ(t.path(), "s/t");
  EXPECT_EQ(util::debug_string(TableRef{"a\"b", "c"}),
            R"(TableRef { schema: "a\"b", table: "c" })");
  EXPECT_EQ(TableRef({"a\"b", "c"}).to_string(), "\"a\"b\".\"c\"");
}

TEST(ErrorTest, DecodeWithoutCause) {
  // With no cause, to_string adds ": None" and source_text is empty; this is the form that
  // missing-header errors take.
  auto e = error::Error::decode("Missing header 'tabular-txid'");
  EXPECT_EQ(e.to_string(), "Missing header 'tabular-txid': None");
  EXPECT_EQ(util::debug_string(e), R"(Decode("Missing header 'tabular-txid'", None))");
  EXPECT_FALSE(e.source_text().has_value());
}

}  // namespace
}  // namespace protocol
