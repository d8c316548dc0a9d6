/*
 * Tests listing requests and replies for schemas, tables and columns. It checks the headers each
 * entry type sends, and the decoding of flatbuffer pages for schemas and tables and of Arrow IPC
 * schemas for columns. page() builds flatbuffer pages with the generated builders, and decode()
 * wraps a body in the two paging headers, which are checked before the body. Failure cases cover
 * missing fields, malformed buffers, bad header values, corrupted strings that are never read, and
 * hostile pages that point many entries at one large entry.
 */
#include "protocol/src/messages/listing.h"

#include <gtest/gtest.h>

#include "arrow_utils/arrow_utils.h"
#include "columnar/type.h"
#include "listing_generated.h"
#include "tests/protocol/test_support.h"
#include "tests/support/hostile_replies.h"
#include "util/debug.h"

namespace protocol::messages::listing {
namespace {

namespace fb = protocol::fbs::listing;
using testing::Reply;

std::vector<uint8_t> finish(flatbuffers::FlatBufferBuilder& b) {
  // The finished bytes are copied out because the builder owns its buffer and frees it when it
  // goes out of scope.
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

// A SchemaListing (or TableListing) page; a null name leaves the entry unnamed.
std::vector<uint8_t> page(bool tables, std::vector<const char*> names,
                          bool with_vector = true) {
  flatbuffers::FlatBufferBuilder b;
  std::vector<flatbuffers::Offset<fb::ListingEntry>> entries;
  for (const char* name : names) {
    // A default Offset leaves the name field absent, which is how the missing-name errors are
    // produced.
    auto n = name ? b.CreateString(name) : flatbuffers::Offset<flatbuffers::String>();
    auto props = b.CreateString("{}");
    // Every entry also gets its own "{}" properties string, which the decoder never reads; the
    // corruption test edits that string.
    entries.push_back(fb::CreateListingEntry(b, n, props, 0, 10, 20, 1, true));
  }
  // Without the vector the entries field is absent, so the decoder must report a missing field
  // rather than an empty list.
  auto vec = with_vector
                 ? b.CreateVector(entries)
                 : flatbuffers::Offset<
                       flatbuffers::Vector<flatbuffers::Offset<fb::ListingEntry>>>();
  // Flatbuffers requires child objects to be built before the table that refers to them. The
  // inline "schema" string is created as an argument, before CreateTableListing starts its table.
  auto bucket = b.CreateString("bucket");
  if (tables) {
    b.Finish(fb::CreateTableListing(b, bucket, b.CreateString("schema"), vec));
  } else {
    b.Finish(fb::CreateSchemaListing(b, bucket, vec));
  }
  return finish(b);
}

// The defaults give a final page: not truncated, with an empty next key.
template <class E>
auto decode(const std::vector<uint8_t>& body, std::string truncated = "false",
            std::string next_key = "") {
  return ListEntriesRequest<E>::deserialize_response(Reply{
      200, {{"tabular-next-key", next_key}, {"tabular-is-truncated", truncated}}, body}
                                                         .reader());
}

// A schema listing sends next key, a fixed max-keys of 1000, txid and name prefix. An empty prefix
// is still sent as an empty header, and only an unset prefix leaves it out. Table and column
// listings send just the first three.
TEST(ListingRequestTest, Headers) {
  ListEntriesRequest<Schema> schemas{TxId{9}, "/bucket", "0", Schema{"sales"}};
  auto r = schemas.serialize();
  EXPECT_EQ(r.method, http::Method::Get);
  EXPECT_EQ(r.path, "/bucket");
  EXPECT_EQ(r.query_key, http::QueryKey::Schema);
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(r.headers, (http::Headers{{http::Header::NextKey, "0"},
                                      {http::Header::MaxKeys, "1000"},
                                      {http::Header::TxId, "9"},
                                      {http::Header::NamePrefix, "sales"}}));
  schemas.entry_type.name_prefix = "";
  EXPECT_EQ(schemas.serialize().headers.at(http::Header::NamePrefix), "");
  schemas.entry_type.name_prefix.reset();
  EXPECT_EQ(schemas.serialize().headers.count(http::Header::NamePrefix), 0u);

  auto tables = ListEntriesRequest<Table>{TxId{9}, "/b/s", "k", {}}.serialize();
  EXPECT_EQ(tables.query_key, http::QueryKey::Table);
  EXPECT_EQ(tables.headers.size(), 3u);
  auto columns = ListEntriesRequest<Column>{TxId{9}, "/b/s/t", "k", {}}.serialize();
  EXPECT_EQ(columns.query_key, http::QueryKey::Column);
  EXPECT_EQ(columns.headers.size(), 3u);

  // The debug form shows the Schema entry type with its optional prefix, and the Table entry type
  // as its bare name.
  EXPECT_EQ(
      util::debug_string(ListEntriesRequest<Schema>{TxId{1}, "/b", "0", Schema{"p"}}),
      R"(ListEntriesRequest { txid: TxId(0x1), path: "/b", next_key: "0", )"
      R"(entry_type: Schema { name_prefix: Some("p") } })");
  EXPECT_EQ(
      util::debug_string(ListEntriesRequest<Table>{TxId{1}, "/b", "0", {}}),
      R"(ListEntriesRequest { txid: TxId(0x1), path: "/b", next_key: "0", entry_type: Table })");
}

TEST(ListingReplyTest, SchemaAndTablePages) {
  auto r = decode<Schema>(page(false, {"a", "b"}));
  ASSERT_TRUE(r.ok()) << testing::error_text(r);
  EXPECT_FALSE(r->is_truncated);
  EXPECT_EQ(r->next_key, "");
  EXPECT_EQ(r->entries, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(
      util::debug_string(*r),
      R"(ListEntriesResponse { next_key: "", is_truncated: false, entries: ["a", "b"] })");

  auto t = decode<Table>(page(true, {"t1"}), "true", "next");
  ASSERT_TRUE(t.ok());
  EXPECT_TRUE(t->is_truncated);
  EXPECT_EQ(t->next_key, "next");
  EXPECT_EQ(t->entries, (std::vector<std::string>{"t1"}));
  // A page with no names still has its vector, so it decodes to an empty list rather than to a
  // missing-field error.
  EXPECT_TRUE(decode<Schema>(page(false, {}))->entries.empty());
}

TEST(ListingReplyTest, Failures) {
  const std::string flatbuf_error =
      "Failed to deserialize flatbuf: Some(InvalidFlatbuffer";
  // Missing-field errors name schema fields as 'schemas' and 'schemas.name', and table fields as
  // 'Tables' and 'TableName'.
  EXPECT_EQ(testing::error_text(decode<Schema>(page(false, {}, false))),
            "Flatbuf missing field: 'schemas': None");
  EXPECT_EQ(testing::error_text(decode<Schema>(page(false, {"a", nullptr}))),
            "Flatbuf missing field: 'schemas.name': None");
  EXPECT_EQ(testing::error_text(decode<Table>(page(true, {}, false))),
            "Flatbuf missing field: 'Tables': None");
  EXPECT_EQ(testing::error_text(decode<Table>(page(true, {"a", nullptr}))),
            "Flatbuf missing field: 'TableName': None");
  // Only the start of the message is compared, because the rest of the verifier's reason depends
  // on where parsing stopped.
  EXPECT_EQ(testing::error_text(decode<Schema>({})).substr(0, flatbuf_error.size()),
            flatbuf_error);
  EXPECT_EQ(testing::error_text(decode<Table>({1, 2})).substr(0, flatbuf_error.size()),
            flatbuf_error);
  auto column = decode<Column>({});
  EXPECT_EQ(column.error().message(), "Invalid Arrow schema");

  // Header booleans accept only the exact lowercase words, so an uppercase word, a digit or yes is
  // rejected with a parse error.
  for (const char* value : {"TRUE", "1", "yes"}) {
    EXPECT_EQ(testing::error_text(decode<Schema>(page(false, {}), value)),
              std::string("Failed to parse 'tabular-is-truncated' header with value: ") +
                  value + ": Some(ParseBoolError)");
  }
  // The header checks come before the body.
  auto no_key = ListEntriesRequest<Schema>::deserialize_response(
      Reply{200, {{"tabular-is-truncated", "false"}}, {}}.reader());
  // The body is empty, yet the reported error is the missing header, which shows that headers are
  // checked before the body is touched.
  EXPECT_EQ(testing::error_text(no_key), "Missing header 'tabular-next-key': None");
  auto no_truncated = ListEntriesRequest<Schema>::deserialize_response(
      Reply{200, {{"tabular-next-key", "k"}}, {}}.reader());
  EXPECT_EQ(testing::error_text(no_truncated),
            "Missing header 'tabular-is-truncated': None");
}

TEST(ListingReplyTest, UnreadStringsAreVerified) {
  auto body = page(false, {"abc"});
  // Corrupt the unread "properties" string "{}": first its terminating zero, then
  // its UTF-8.
  const std::string props = "{}";
  // With a single entry there is exactly one "{}" in the buffer, so the first match is the
  // properties string.
  auto it = std::search(body.begin(), body.end(), props.begin(), props.end());
  ASSERT_NE(it, body.end());
  auto unterminated = body;
  // Offset 2 from the opening brace is the byte just after "}", the string's terminating zero.
  unterminated[static_cast<size_t>(it - body.begin()) + 2] = 'x';
  EXPECT_EQ(decode<Schema>(unterminated).error().message(),
            "Failed to deserialize flatbuf");
  auto not_utf8 = body;
  // 0xFF never occurs in valid UTF-8, so the string fails the UTF-8 check even though nothing
  // reads it.
  not_utf8[static_cast<size_t>(it - body.begin())] = 0xFF;
  auto r = decode<Schema>(not_utf8);
  EXPECT_EQ(
      testing::error_text(r),
      R"(Failed to deserialize flatbuf: Some(InvalidFlatbuffer { reason: "string is not UTF-8" }))");
}

// Pages whose entries all point at one entry with a 1 MiB name: about 1 MiB on
// the wire, but a thousand references would decode to a GiB of names. A name
// shared by a few entries still decodes; a thousand references fail before any
// name is copied.
TEST(ListingReplyTest, SharedEntriesCostAtMostAFewTimesThePage) {
  constexpr size_t kName = size_t{1} << 20;
  // The limit is 8 times the buffer length. Three references to a 1 MiB name come to about 3 MiB,
  // under 8 × ~1 MiB; a thousand references come to about 1 GiB, far above it.
  const auto over_limit = [](const std::vector<uint8_t>& body) {
    return "apparent size over " + std::to_string(8 * body.size()) +
           " bytes, 8 times the buffer's length";
  };
  for (bool tables : {false, true}) {
    SCOPED_TRACE(tables ? "tables" : "schemas");
    const auto few = hostile::listing_sharing_one_entry(tables, kName, 3);
    const auto many = hostile::listing_sharing_one_entry(tables, kName, 1000);
    const std::string error =
        R"(Failed to deserialize flatbuf: Some(InvalidFlatbuffer { reason: ")" +
        over_limit(many) + R"(" }))";
    if (tables) {
      EXPECT_EQ(decode<Table>(few).value().entries.size(), 3u);
      EXPECT_EQ(testing::error_text(decode<Table>(many)), error);
    } else {
      EXPECT_EQ(decode<Schema>(few).value().entries.size(), 3u);
      EXPECT_EQ(testing::error_text(decode<Schema>(many)), error);
    }
  }
  // A column page whose fields all point at one field.
  const auto few = hostile::schema_sharing_one_field(kName, 3);
  // Three shared fields still fall under the limit and decode to three entries.
  EXPECT_EQ(decode<Column>(few).value().entries.size(), 3u);
  const auto many = hostile::schema_sharing_one_field(kName, 1000);
  // The limit is counted on the schema message's metadata: the page less its
  // 8-byte prefix.
  const std::vector<uint8_t> metadata(many.begin() + 8, many.end());
  // For Arrow the check is made while reading the IPC schema, and it is reported inside an
  // ArrowError that is wrapped as the cause.
  EXPECT_EQ(testing::error_text(decode<Column>(many)),
            R"(Invalid Arrow schema: Some(ArrowError { code: Invalid, message: "IPC )"
            "schema refers to more than it holds: " +
                over_limit(metadata) + R"(" }))");
}

TEST(ListingReplyTest, ColumnPage) {
  // The schema carries schema-level metadata, and field y is nullable because no nullability is
  // given for it.
  auto schema = columnar::schema({columnar::field("x", columnar::int64(), false),
                                  columnar::field("y", columnar::utf8())},
                                 columnar::metadata({{"k", "v"}}));
  auto body = *arrow_utils::arrow_schema_to_bytes(*schema);
  auto r = decode<Column>(body);
  ASSERT_TRUE(r.ok()) << testing::error_text(r);
  ASSERT_EQ(r->entries.size(), 2u);
  EXPECT_EQ(r->entries[0]->name(), "x");
  EXPECT_FALSE(r->entries[0]->nullable());
  EXPECT_TRUE(r->entries[0]->type()->equals(*columnar::int64()));
  EXPECT_TRUE(r->entries[1]->nullable());
  EXPECT_TRUE(r->entries[1]->type()->equals(*columnar::utf8()));
  // Without the continuation marker.
  auto legacy = decode<Column>(std::vector<uint8_t>(body.begin() + 4, body.end()));
  // A buffer that starts directly with the message length, without the four-byte continuation
  // marker, decodes to the same fields.
  ASSERT_TRUE(legacy.ok()) << testing::error_text(legacy);
  EXPECT_EQ(legacy->entries.size(), 2u);
}

}  // namespace
}  // namespace protocol::messages::listing
