/*
 * Checks the transaction, table DDL and row-insert messages. For each one it checks the HTTP
 * method, path, query key, headers and body produced by serialization. It also checks how
 * StartTransactionRequest reads the transaction id from the tabular-txid header, and that the
 * other requests accept a success reply without reading it. The create-table test reads the schema
 * bytes it sends back through the columnar IPC reader to check their framing.
 */
#include <gtest/gtest.h>

#include "arrow_utils/arrow_utils.h"
#include "columnar/ipc/reader.h"
#include "columnar/type.h"
#include "protocol/src/messages/ingest.h"
#include "protocol/src/messages/table_ddl.h"
#include "protocol/src/messages/transaction.h"
#include "tests/protocol/test_support.h"
#include "util/debug.h"

namespace protocol::messages {
namespace {

using namespace transaction;
using ingest::InsertRowsRequest;
using table_ddl::CreateTableRequest;
using table_ddl::DropTableRequest;
using testing::Reply;

// Each header value maps either to a debug form on success, where the id prints in hex, or to the
// error text.
TEST(TransactionTest, StartReadsTheIdHeader) {
  struct Case {
    std::string value;
    std::string result;  // debug form or error text
  };
  const std::string parse_error = "Failed to parse 'tabular-txid' header with value: ";
  // A leading plus is accepted, and the largest 64-bit value parses while one above it overflows.
  // Minus signs, stray characters and the empty string fail with the parse kind named. The final
  // value, which contains non-ASCII bytes, is reported as a missing header instead.
  for (const auto& [value, result] : std::vector<Case>{
           {"42", "StartTransactionResponse(TxId(0x2a))"},
           {"+42", "StartTransactionResponse(TxId(0x2a))"},
           {"0", "StartTransactionResponse(TxId(0x0))"},
           {"18446744073709551615", "StartTransactionResponse(TxId(0xffffffffffffffff))"},
           {"18446744073709551616",
            parse_error +
                "18446744073709551616: Some(ParseIntError { kind: PosOverflow })"},
           {"-1", parse_error + "-1: Some(ParseIntError { kind: InvalidDigit })"},
           {"4x2", parse_error + "4x2: Some(ParseIntError { kind: InvalidDigit })"},
           {"", parse_error + ": Some(ParseIntError { kind: Empty })"},
           {"4\xC2\xB2", "Missing header 'tabular-txid': None"},
       }) {
    auto r = StartTransactionRequest::deserialize_response(
        Reply{200, {{"tabular-txid", value}}, {}}.reader());
    EXPECT_EQ(r.ok() ? util::debug_string(*r) : r.error().to_string(), result) << value;
  }
  // A reply with no headers at all also reports the header as missing.
  auto missing = StartTransactionRequest::deserialize_response(Reply{}.reader());
  EXPECT_EQ(testing::error_text(missing), "Missing header 'tabular-txid': None");
}

TEST(TransactionTest, Requests) {
  auto start = StartTransactionRequest{}.serialize();
  EXPECT_EQ(start.method, http::Method::Post);
  EXPECT_EQ(start.query_key, http::QueryKey::Transaction);
  EXPECT_TRUE(start.headers.empty());

  // Commit and rollback both send the id in decimal in the tabular-txid header with an empty body;
  // they differ only in method, PUT against DELETE.
  auto commit = CommitTransactionRequest{TxId{7}}.serialize();
  EXPECT_EQ(commit.method, http::Method::Put);
  EXPECT_EQ(commit.path, "/");
  EXPECT_EQ(commit.query_key, http::QueryKey::Transaction);
  EXPECT_EQ(commit.headers, (http::Headers{{http::Header::TxId, "7"}}));
  EXPECT_TRUE(commit.body.empty());
  auto rollback = RollbackTransactionRequest{TxId{7}}.serialize();
  EXPECT_EQ(rollback.method, http::Method::Delete);
  EXPECT_EQ(rollback.headers, commit.headers);

  EXPECT_EQ(util::debug_string(CommitTransactionRequest{TxId{7}}),
            "CommitTransactionRequest(TxId(0x7))");
  EXPECT_EQ(util::debug_string(RollbackTransactionRequest{TxId{7}}),
            "RollbackTransactionRequest(TxId(0x7))");
  EXPECT_EQ(util::debug_string(StartTransactionRequest{}), "StartTransactionRequest");
}

TEST(TableRequestsTest, PathsHeadersAndBodies) {
  // The path joins schema and table with a slash, so "bucket/schema" and "t" give
  // "bucket/schema/t".
  const TableRef table{"bucket/schema", "t"};
  auto schema = columnar::schema({columnar::field("x", columnar::int64(), false)});
  auto create = CreateTableRequest::create(TxId{3}, table, *schema);
  ASSERT_TRUE(create.ok());
  auto request = create->serialize();
  EXPECT_EQ(request.method, http::Method::Post);
  EXPECT_EQ(request.path, "bucket/schema/t");
  EXPECT_EQ(request.query_key, http::QueryKey::Table);
  EXPECT_EQ(request.headers, (http::Headers{{http::Header::TxId, "3"}}));
  // The body only points at serialized_schema, so create must stay alive for as long as request is
  // used.
  EXPECT_FALSE(request.body.is_owned());  // a view of the message's schema bytes
  EXPECT_EQ(request.body.bytes().data(), create->serialized_schema.data());

  auto drop = DropTableRequest{TxId{3}, {"s", "t"}}.serialize();
  EXPECT_EQ(drop.method, http::Method::Delete);
  EXPECT_EQ(drop.path, "s/t");
  EXPECT_EQ(drop.query_key, http::QueryKey::Table);
  EXPECT_TRUE(drop.body.empty());

  InsertRowsRequest insert{TxId{3}, {"s", "t"}, testing::bytes("payload")};
  auto rows = insert.serialize();
  EXPECT_EQ(rows.method, http::Method::Post);
  EXPECT_EQ(rows.query_key, http::QueryKey::Rows);
  // The insert body likewise points into insert.payload rather than holding its own bytes.
  EXPECT_EQ(rows.body.bytes().data(), insert.payload.data());
  EXPECT_EQ(
      util::debug_string(insert),
      R"(InsertRowsRequest { txid: TxId(0x3), table: TableRef { schema: "s", table: "t" }, .. })");
}

TEST(TableRequestsTest, CreateTableSchemaBytesAreOneSchemaMessage) {
  // Both an empty schema and a two-field one must encode to exactly one framed schema message.
  for (const auto& schema :
       {columnar::schema({}),
        columnar::schema({columnar::field("x", columnar::int64(), false),
                          columnar::field("y", columnar::utf8())})}) {
    auto create = CreateTableRequest::create(TxId{1}, {"s", "t"}, *schema);
    ASSERT_TRUE(create.ok());
    const auto& b = create->serialized_schema;
    // The frame is four 0xFF bytes, then a little-endian 32-bit length of the rest, padded to a
    // multiple of 64. For example, a 128-byte message would carry a length of 120.
    ASSERT_GE(b.size(), 8u);
    EXPECT_EQ(b.size() % 64, 0u);
    EXPECT_EQ((std::vector<uint8_t>(b.begin(), b.begin() + 4)),
              testing::bytes({0xFF, 0xFF, 0xFF, 0xFF}));
    // b[7] is widened to uint32_t before the 24-bit shift so that a high byte cannot overflow the
    // promoted int.
    const uint32_t m = b[4] | (b[5] << 8) | (b[6] << 16) | (uint32_t{b[7]} << 24);
    EXPECT_EQ(m, b.size() - 8);
    // Reading the bytes back must give a schema equal to the input.
    auto read = columnar::ipc::read_schema_message(b);
    ASSERT_TRUE(read.ok());
    EXPECT_TRUE((*read)->equals(*schema));
  }
}

TEST(TableRequestsTest, SuccessRepliesAreNeverExamined) {
  // Each of these decoders returns an ok value for a 200 reply, even with a bad txid header and a
  // junk body.
  const Reply reply{200, {{"tabular-txid", "garbage"}}, testing::bytes("junk")};
  EXPECT_TRUE(deserialize_response_for<CommitTransactionRequest>(reply.build())->is_ok());
  EXPECT_TRUE(
      deserialize_response_for<RollbackTransactionRequest>(reply.build())->is_ok());
  EXPECT_TRUE(deserialize_response_for<CreateTableRequest>(reply.build())->is_ok());
  EXPECT_TRUE(deserialize_response_for<DropTableRequest>(reply.build())->is_ok());
  EXPECT_TRUE(deserialize_response_for<InsertRowsRequest>(reply.build())->is_ok());
}

}  // namespace
}  // namespace protocol::messages
