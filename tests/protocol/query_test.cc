/*
 * Checks how query and data messages map between the client's types and the protobuf wire
 * messages. Responses are built as real protobuf replies, serialized, wrapped in an HTTP Reply and
 * passed through each request type's deserialize_response. Requests go the other way: they are
 * serialized and parsed back with the generated protobuf classes. in_progress_status supplies a
 * valid QueryStatus that the table-driven cases change one field at a time, and convert sends it
 * through GetQueryStatusRequest so every status check shares one decoding path. Expected error
 * strings are compared word for word, so they fix both the order of the decoder's checks and the
 * text each failure produces.
 */
#include "protocol/src/messages/query.h"

#include <gtest/gtest.h>

#include "arrow_utils/arrow_utils.h"
#include "columnar/type.h"
#include "protocol/src/messages/data.h"
#include "queryengine.pb.h"
#include "tests/protocol/test_support.h"
#include "util/debug.h"

namespace protocol::messages {
namespace {

namespace ref = verodo::queryengine::protocol;
using namespace query;
using data::FinishDataRequest;
using data::GetDataRequest;
using testing::bytes;
using testing::Reply;

// Encodes any generated message into the byte vector that a Reply body takes.
std::vector<uint8_t> serialize(const google::protobuf::MessageLite& m) {
  return bytes(std::string_view(m.SerializeAsString()));
}

// A valid baseline status with ids 31 and 2, in progress, code 0, and one ticket with two
// endpoints and a two-byte ticket id; each failure case below breaks one part of it.
ref::QueryStatus in_progress_status() {
  ref::QueryStatus s;
  s.mutable_query_id()->set_req_id(31);
  s.mutable_query_id()->set_vip_id(2);
  s.set_state(ref::QueryStatus::IN_PROGRESS);
  s.set_status_code(0);
  auto* t = s.add_tickets();
  t->add_endpoints()->set_uri("http://10.0.0.1");
  t->add_endpoints()->set_uri("http://10.0.0.2");
  t->mutable_ticket_id()->set_type_url("t");
  t->mutable_ticket_id()->set_value(std::string("\x0a\xff", 2));
  return s;
}

// Wraps the status in a GetQueryStatusResponse so the real response decoder runs. A decode error
// is moved into a new failed result, and on success only the status member is returned.
error::Result<QueryStatus> convert(const ref::QueryStatus& s) {
  ref::GetQueryStatusResponse reply;
  *reply.mutable_status() = s;
  auto decoded = GetQueryStatusRequest::deserialize_response(
      Reply{200, {}, serialize(reply)}.reader());
  if (!decoded.ok()) return util::Err{std::move(decoded).error()};
  return decoded->status;
}

TEST(QueryStatusTest, ConvertsAnInProgressReport) {
  auto status = convert(in_progress_status());
  ASSERT_TRUE(status.ok()) << testing::error_text(status);
  EXPECT_EQ(status->state, ServerQueryState::InProgress);
  EXPECT_TRUE(status->status_code.is_success());
  // The baseline sets no description, so the decoder fills in the default text.
  EXPECT_EQ(status->description, "Description not provided");
  // Only the first of the two endpoints is kept, because a decoded ticket holds a single endpoint
  // string.
  ASSERT_EQ(status->tickets.size(), 1u);
  EXPECT_EQ(status->tickets[0].endpoint, "http://10.0.0.1");
  // The debug form prints the request id in decimal and the two ticket-id bytes in hex.
  EXPECT_EQ(
      util::debug_string(*status),
      R"(QueryStatus { query_id: QueryId { request_id: 31, vip_id: 2 }, state: InProgress, )"
      R"(status_code: Success, description: "Description not provided", tickets: )"
      R"([Ticket { ticket_id: "[A, FF]", endpoint: "http://10.0.0.1" }] })");
}

// Each case edits a copy of the baseline. Failures compare the error text, and successes compare
// the debug forms of the status code and the description joined by a space.
TEST(QueryStatusTest, ConversionFailuresAndEdgeValues) {
  struct Case {
    const char* what;
    std::function<void(ref::QueryStatus&)> change;
    std::string expected;  // error text, or the debug form of status_code + description
  };
  // Values outside the known range come out as unsigned 32-bit numbers: a state of -1 prints as
  // 4294967295, and a status code of -2 prints as 4294967294.
  for (const auto& [what, change, expected] : std::vector<Case>{
           {"state 7",
            [](auto& s) { s.set_state(static_cast<ref::QueryStatus::QueryState>(7)); },
            "Unknown ServerQueryState code: 7: None"},
           {"negative state",
            [](auto& s) { s.set_state(static_cast<ref::QueryStatus::QueryState>(-1)); },
            "Unknown ServerQueryState code: 4294967295: None"},
           {"no state, no status code",
            [](auto& s) {
              // With both fields cleared the error names QueryState, so the state is checked
              // before the status code.
              s.clear_state();
              s.clear_status_code();
            },
            "Protobuf missing field: 'QueryStatus::QueryState': None"},
           {"no status code", [](auto& s) { s.clear_status_code(); },
            "Protobuf missing field: 'QueryStatus::StatusCode': None"},
           {"no query id", [](auto& s) { s.clear_query_id(); },
            "Protobuf missing field: 'QueryStatus::QueryId': None"},
           {"ticket without id", [](auto& s) { s.mutable_tickets(0)->clear_ticket_id(); },
            "Protobuf missing field: 'Ticket::TicketId': None"},
           {"ticket without endpoint",
            [](auto& s) { s.mutable_tickets(0)->clear_endpoints(); },
            "Ticket must contain at least one endpoint: None"},
           {"error code, empty description",
            [](auto& s) {
              // An explicitly set empty description is kept as "". The negative-code case leaves
              // the description absent, and there it becomes the default text.
              s.set_status_code(3);
              s.set_description("");
            },
            "Error(3) \"\""},
           {"negative code", [](auto& s) { s.set_status_code(-2); },
            "Error(4294967294) \"Description not provided\""},
       }) {
    // A fresh baseline for each case keeps one case's edit from carrying into the next.
    auto s = in_progress_status();
    change(s);
    auto status = convert(s);
    if (status.ok()) {
      EXPECT_EQ(util::debug_string(status->status_code) + " " +
                    util::debug_string(status->description),
                expected)
          << what;
    } else {
      EXPECT_EQ(status.error().to_string(), expected) << what;
    }
  }
}

// An empty body parses as a response without its status, which is reported as a missing field
// rather than as a parse failure.
TEST(QueryStatusTest, MissingStatus) {
  auto r = GetQueryStatusRequest::deserialize_response(Reply{200, {}, {}}.reader());
  EXPECT_EQ(testing::error_text(r), "Protobuf missing field: 'QueryStatus': None");
}

// A two-column schema with a non-nullable int64 x and a utf8 y, encoded by the Arrow utility; the
// dereference assumes that encoding succeeds.
std::vector<uint8_t> schema_bytes() {
  auto schema = columnar::schema({columnar::field("x", columnar::int64(), false),
                                  columnar::field("y", columnar::utf8())});
  return *arrow_utils::arrow_schema_to_bytes(*schema);
}

TEST(StartQueryTest, DecodesStatusSchemaAndBlockingFlag) {
  ref::StartQueryResponse reply;
  *reply.mutable_status() = in_progress_status();
  auto schema = schema_bytes();
  reply.set_arrow_schema(std::string(schema.begin(), schema.end()));
  reply.set_is_blocking(true);
  auto r =
      StartQueryRequest::deserialize_response(Reply{200, {}, serialize(reply)}.reader());
  ASSERT_TRUE(r.ok()) << testing::error_text(r);
  EXPECT_TRUE(r->is_blocking);
  // x must keep its non-nullable flag after the round trip through the schema bytes.
  ASSERT_EQ(r->schema->num_fields(), 2);
  EXPECT_EQ(r->schema->field(0)->name(), "x");
  EXPECT_FALSE(r->schema->field(0)->nullable());
  EXPECT_EQ(r->status.query_id, (QueryId{31, 2}));

  // The older framing without the continuation marker is read too.
  reply.set_arrow_schema(std::string(schema.begin() + 4, schema.end()));
  // Dropping the first four bytes gives the older framing, which must still decode.
  EXPECT_TRUE(
      StartQueryRequest::deserialize_response(Reply{200, {}, serialize(reply)}.reader())
          .ok());
}

TEST(StartQueryTest, SchemaIsCheckedBeforeTheStatus) {
  ref::StartQueryResponse reply;  // neither status nor schema
  auto r =
      StartQueryRequest::deserialize_response(Reply{200, {}, serialize(reply)}.reader());
  // With neither field set, the schema error comes first, so the decoder reads the schema before
  // the status; the error also carries an underlying cause.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Invalid Arrow schema");
  EXPECT_TRUE(r.error().as_decode()->cause.has_value());

  // Once the schema is valid, the missing status is the next failure reported.
  auto schema = schema_bytes();
  reply.set_arrow_schema(std::string(schema.begin(), schema.end()));
  r = StartQueryRequest::deserialize_response(Reply{200, {}, serialize(reply)}.reader());
  EXPECT_EQ(testing::error_text(r), "Protobuf missing field: 'QueryStatus': None");

  // Bytes that do not form a schema still produce the same schema error.
  reply.set_arrow_schema("\xff\xff\xff\xff\x10\x00\x00\x00garbage");
  r = StartQueryRequest::deserialize_response(Reply{200, {}, serialize(reply)}.reader());
  EXPECT_EQ(r.error().message(), "Invalid Arrow schema");
}

// Three parameters with different scopes and value types, which the request sends as session
// options.
TEST(StartQueryTest, RequestEncodesSessionParameters) {
  StartQueryRequest request{TxId{5}, "SELECT 1", {}};
  request.session_parameters[{SessionOptionScope::SessionSetting, "s"}] =
      ParamValue{int64_t{-1}};
  request.session_parameters[{SessionOptionScope::UserVariable, "u"}] =
      ParamValue{std::string("v")};
  request.session_parameters[{SessionOptionScope::UserVariable, "d"}] = ParamValue{1.5};
  // Expects a POST to the root path with no headers and an owned body holding the protobuf
  // message.
  auto http_request = request.serialize();
  EXPECT_EQ(http_request.method, http::Method::Post);
  EXPECT_EQ(http_request.path, "/");
  EXPECT_EQ(http_request.query_key, http::QueryKey::RunQuery);
  EXPECT_TRUE(http_request.headers.empty());
  EXPECT_TRUE(http_request.body.is_owned());

  ref::StartQueryRequest parsed;
  auto body = http_request.body.bytes();
  ASSERT_TRUE(parsed.ParseFromArray(body.data(), static_cast<int>(body.size())));
  EXPECT_EQ(parsed.txid(), 5u);
  EXPECT_EQ(parsed.sql(), "SELECT 1");
  ASSERT_EQ(parsed.session_options_size(), 3);
  // Options are matched by name, so the checks do not depend on the order in which they are sent.
  for (const auto& o : parsed.session_options()) {
    if (o.name() == "s") {
      EXPECT_EQ(o.int_value(), -1);
      // SessionSetting travels as scope 1 and UserVariable as scope 0.
      EXPECT_EQ(o.scope(), 1u);
    } else if (o.name() == "u") {
      EXPECT_EQ(o.string_value(), "v");
      EXPECT_EQ(o.scope(), 0u);
    } else {
      EXPECT_EQ(o.double_value(), 1.5);
    }
  }
  // The debug form lists the parameters in key order: both UserVariable entries, sorted by name,
  // come before the SessionSetting entry.
  EXPECT_EQ(
      util::debug_string(request),
      R"(StartQueryRequest { txid: TxId(0x5), query: "SELECT 1", session_parameters: )"
      R"({(UserVariable, "d"): Double(1.5), (UserVariable, "u"): String("v"), )"
      R"((SessionSetting, "s"): Int(-1)} })");
}

TEST(QueryValuesTest, TextAndDebugForms) {
  // to_string prints the request id in hex (31 as 0x1f, 255 as 0xff), while the debug form below
  // keeps it in decimal.
  EXPECT_EQ((QueryId{31, 2}).to_string(), "QueryId(req_id = 0x1f, vip_id = 2)");
  EXPECT_EQ((QueryId{255, 3}).to_string(), "QueryId(req_id = 0xff, vip_id = 3)");
  EXPECT_EQ(util::debug_string(QueryId{31, 2}), "QueryId { request_id: 31, vip_id: 2 }");
  TicketId id{{"type", {1, 200}}};
  EXPECT_EQ(util::debug_string(id),
            R"(TicketId(Any { type_url: "type", value: [1, 200] }))");
  // Ticket ids compare both the type URL and the value bytes.
  EXPECT_FALSE(id == (TicketId{{"other", {1, 200}}}));
  EXPECT_TRUE(id == (TicketId{{"type", {1, 200}}}));
  EXPECT_EQ(util::debug_string(ServerQueryStatusCode::error(3)), "Error(3)");
  EXPECT_EQ(util::debug_string(ParamValue{std::string("a")}), R"(String("a"))");
  EXPECT_EQ(util::debug_string(ParamValue{2.0}), "Double(2.0)");
  // Each finish reason maps to a fixed text, and FinishQueryRequest sends that text to the server.
  EXPECT_EQ(reason_text(FinishQueryReason::CanceledByUser), "Query was canceled by user");
  EXPECT_EQ(reason_text(FinishQueryReason::InvalidatedForNewQuery),
            "Query was invalidated due to user calling execute again");
  EXPECT_EQ(util::debug_string(GetQueryStatusRequest{{1, 2}}),
            "GetQueryStatusRequest(QueryId { request_id: 1, vip_id: 2 })");
  EXPECT_EQ(
      util::debug_string(FinishQueryRequest{{1, 2}, FinishQueryReason::StreamEnded}),
      "FinishQueryRequest(QueryId { request_id: 1, vip_id: 2 }, StreamEnded)");
}

TEST(FinishQueryTest, SendsTheReasonTextAndIgnoresTheReply) {
  FinishQueryRequest request{{7, 1}, FinishQueryReason::CanceledByUser};
  auto http_request = request.serialize();
  // Finishing a query is a DELETE on the same query key as starting one.
  EXPECT_EQ(http_request.method, http::Method::Delete);
  EXPECT_EQ(http_request.query_key, http::QueryKey::RunQuery);
  ref::FinishQueryRequest parsed;
  auto body = http_request.body.bytes();
  ASSERT_TRUE(parsed.ParseFromArray(body.data(), static_cast<int>(body.size())));
  EXPECT_EQ(parsed.reason().text(), "Query was canceled by user");
  EXPECT_EQ(parsed.query_id().req_id(), 7u);
  // A 204 reply with an empty body decodes to an ok result whose value is also ok.
  auto r = deserialize_response_for<FinishQueryRequest>(Reply{204, {}, {}}.build());
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->is_ok());
}

// ---- data ----

Reply data_reply(const ref::GetDataResponse& prefix, std::string_view rest) {
  // Builds a body of the serialized prefix followed by rest, with tabular-protobuf-size giving the
  // prefix length. For example, a 4-byte prefix and "ARROW" give the header "4" and a 9-byte body.
  auto body = serialize(prefix);
  // The size is taken before rest is appended, so it counts only the prefix.
  const size_t size = body.size();
  body.insert(body.end(), rest.begin(), rest.end());
  return Reply{200, {{"tabular-protobuf-size", std::to_string(size)}}, body};
}

TEST(GetDataTest, SplitsThePrefixFromTheBatches) {
  ref::GetDataResponse prefix;
  prefix.set_empty_stream(false);
  auto r = GetDataRequest::deserialize_response(data_reply(prefix, "ARROW").reader());
  ASSERT_TRUE(r.ok()) << testing::error_text(r);
  // Without a next message the offset is absent, and the bytes after the prefix are handed over
  // unchanged as the batch stream.
  EXPECT_FALSE(r->next_offset.has_value());
  EXPECT_FALSE(r->no_batches);
  EXPECT_EQ(testing::read_all(*r->batches_reader), bytes("ARROW"));
  EXPECT_EQ(util::debug_string(*r),
            "GetDataResponse { next_offset: None, no_batches: false, batches_reader: "
            "<byte stream> }");

  prefix.mutable_next()->set_record_batch_id(12);
  prefix.set_empty_stream(true);
  // Setting next and empty_stream gives offset 12 and no_batches, even when nothing follows the
  // prefix.
  r = GetDataRequest::deserialize_response(data_reply(prefix, "").reader());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->next_offset, 12u);
  EXPECT_TRUE(r->no_batches);

  // The offset is present whenever next is set, so an id of 0 yields 0 rather than None.
  prefix.mutable_next()->set_record_batch_id(0);
  r = GetDataRequest::deserialize_response(data_reply(prefix, "").reader());
  EXPECT_EQ(r->next_offset, 0u);  // present but empty Offset
}

TEST(GetDataTest, Failures) {
  ref::GetDataResponse prefix;
  prefix.set_empty_stream(true);
  // The valid prefix body, reused by the cases whose only fault is in the header.
  auto ok_body = serialize(prefix);
  struct Case {
    const char* what;
    Reply reply;
    std::string error;
  };
  // A size of 0 reads an empty prefix, so the required empty_stream is missing and "xyz" is never
  // parsed. A size of 10 asks for more bytes than the short body holds, so the read fails. The
  // largest 64-bit size is rejected against the 65536-byte limit. The last body fails protobuf
  // decoding, and the error names the field being read.
  for (const auto& [what, reply, error] : std::vector<Case>{
           {"size 0",
            {200, {{"tabular-protobuf-size", "0"}}, bytes("xyz")},
            "Protobuf missing field: 'EmptyStream': None"},
           {"no size",
            {200, {}, ok_body},
            "Missing header 'tabular-protobuf-size': None"},
           {"size not a number",
            {200, {{"tabular-protobuf-size", "2x"}}, ok_body},
            "Failed to parse 'tabular-protobuf-size' header with value: 2x: "
            "Some(ParseIntError { kind: InvalidDigit })"},
           {"body ends inside the prefix",
            {200, {{"tabular-protobuf-size", "10"}}, ok_body},
            "Failed to read bytes from response: failed to fill whole buffer"},
           {"size above the bound",
            {200, {{"tabular-protobuf-size", "18446744073709551615"}}, ok_body},
            "Protobuf prefix of 18446744073709551615 bytes exceeds the limit of 65536 "
            "bytes: None"},
           {"prefix not protobuf",
            {200, {{"tabular-protobuf-size", "2"}}, bytes({0x10, 0x80})},
            "Failed to decode protobuf: Some(DecodeError { description: \"invalid "
            "varint\", "
            "stack: [(\"GetDataResponse\", \"empty_stream\")] })"},
       }) {
    auto r = GetDataRequest::deserialize_response(reply.reader());
    EXPECT_EQ(testing::error_text(r), error) << what;
  }
}

TEST(GetDataTest, RequestAndDebugForm) {
  GetDataRequest request{
      {1, 2}, TicketId{{"t", {9}}}, 0, std::chrono::milliseconds(5500)};
  auto http_request = request.serialize();
  EXPECT_EQ(http_request.method, http::Method::Post);
  EXPECT_EQ(http_request.query_key, http::QueryKey::Data);
  ref::GetDataRequest parsed;
  auto body = http_request.body.bytes();
  ASSERT_TRUE(parsed.ParseFromArray(body.data(), static_cast<int>(body.size())));
  // The 5500 ms timeout is sent as 5 whole seconds, while the debug form below shows 5.5s.
  EXPECT_EQ(parsed.timeout(), 5u);
  // An offset of 0 is still sent as a present field.
  EXPECT_TRUE(parsed.has_offset());
  // The one-byte ticket value {9} arrives as the single byte 0x09.
  EXPECT_EQ(parsed.ticket_id().value(), "\x09");
  EXPECT_EQ(
      util::debug_string(request),
      R"(GetDataRequest { query_id: QueryId { request_id: 1, vip_id: 2 }, ticket_id: )"
      R"(TicketId(Any { type_url: "t", value: [9] }), offset: 0, timeout: 5.5s })");

  // Finishing a data stream is a DELETE on the data key and carries no reason.
  FinishDataRequest finish{{1, 2}, TicketId{{"t", {9}}}};
  auto finish_request = finish.serialize();
  EXPECT_EQ(finish_request.method, http::Method::Delete);
  EXPECT_EQ(finish_request.query_key, http::QueryKey::Data);
  ref::FinishDataRequest parsed_finish;
  body = finish_request.body.bytes();
  ASSERT_TRUE(parsed_finish.ParseFromArray(body.data(), static_cast<int>(body.size())));
  EXPECT_FALSE(parsed_finish.has_reason());
  EXPECT_EQ(parsed_finish.ticket_id().type_url(), "t");
}

}  // namespace
}  // namespace protocol::messages
