// Replies and requests encoded by independent implementations (protobufjs, the
// flatbuffers npm package, apache-arrow), written by
// tests/fixtures/protocol-generator/generate.mjs into tests/fixtures/protocol.
#include <gtest/gtest.h>

#include "protocol/src/messages/data.h"
#include "protocol/src/messages/handshake.h"
#include "protocol/src/messages/listing.h"
#include "protocol/src/messages/query.h"
#include "protocol/src/messages/table_stats.h"
#include "tests/protocol/test_support.h"
#include "util/debug.h"

namespace protocol::messages {
namespace {

using testing::fixture;
using testing::Reply;

const char* kStatusDebug =
    R"(QueryStatus { query_id: QueryId { request_id: 31, vip_id: 2 }, state: InProgress, )"
    R"(status_code: Success, description: "Description not provided", tickets: [Ticket { )"
    R"(ticket_id: "[A, FF, 0]", endpoint: "http://10.0.0.1:8080" }] })";

// Decodes a status reply with no headers. The ticket's type URL is checked on its own because the
// debug rendering above shows only the ticket bytes.
TEST(GoldenTest, QueryStatusReply) {
  auto r = query::GetQueryStatusRequest::deserialize_response(
      Reply{200, {}, fixture("query_status.pb")}.reader());
  // ASSERT stops the test before `r` is dereferenced when decoding fails, and the streamed error
  // text shows why it failed.
  ASSERT_TRUE(r.ok()) << testing::error_text(r);
  // The whole debug string is compared, so any change to field order, enum names or byte
  // formatting in debug_string makes this fail.
  EXPECT_EQ(util::debug_string(r->status), kStatusDebug);
  EXPECT_EQ(r->status.tickets[0].ticket_id.any.type_url, "type.verodo/ticket");
}

// A single start-query reply carries the blocking flag, the query status and a columnar schema;
// all three are read from the one fixture.
TEST(GoldenTest, StartQueryReply) {
  auto r = query::StartQueryRequest::deserialize_response(
      Reply{200, {}, fixture("start_query.pb")}.reader());
  ASSERT_TRUE(r.ok()) << testing::error_text(r);
  EXPECT_TRUE(r->is_blocking);
  EXPECT_EQ(r->status.state, query::ServerQueryState::Completed);
  // The status code keeps its numeric payload in the debug form, so an unknown or raw code still
  // prints as Error(n).
  EXPECT_EQ(util::debug_string(r->status.status_code), "Error(5)");
  // The literal is split because a hex escape keeps consuming hex digits: written as one string,
  // the trailing d would be read as part of the escape.
  EXPECT_EQ(r->status.description,
            "fail\xC3\xA9"
            "d");
  // ASSERT_EQ rather than EXPECT_EQ, so that field(1) below is never called on a schema with fewer
  // fields.
  ASSERT_EQ(r->schema->num_fields(), 2);
  EXPECT_EQ(r->schema->field(0)->name(), "x");
  EXPECT_TRUE(r->schema->field(0)->type()->equals(*columnar::int64()));
  EXPECT_FALSE(r->schema->field(0)->nullable());
  EXPECT_TRUE(r->schema->field(1)->type()->equals(*columnar::utf8()));
}

// The data reply body is a protobuf prefix followed directly by batch bytes, and the
// Tabular-Protobuf-Size header tells the decoder where the prefix ends. The mixed-case header name
// works because header lookup ignores case.
TEST(GoldenTest, DataReply) {
  auto prefix = fixture("data_prefix.pb");
  auto body = prefix;
  // Three extra bytes are appended after the fixture prefix; they must come back unchanged from
  // batches_reader, which shows the decoder split the body exactly at the header's size.
  body.insert(body.end(), {1, 2, 3});
  auto r = data::GetDataRequest::deserialize_response(
      Reply{200, {{"Tabular-Protobuf-Size", std::to_string(prefix.size())}}, body}
          .reader());
  ASSERT_TRUE(r.ok()) << testing::error_text(r);
  EXPECT_EQ(r->next_offset, 7u);
  EXPECT_FALSE(r->no_batches);
  // read_all drains the reader to its end, so equality also shows that nothing beyond the three
  // appended bytes is returned.
  EXPECT_EQ(testing::read_all(*r->batches_reader), testing::bytes({1, 2, 3}));
}

TEST(GoldenTest, CapabilitiesReply) {
  auto r = handshake::GetCapabilitiesRequest::deserialize_response(
      Reply{200, {}, fixture("capabilities.pb")}.reader());
  ASSERT_TRUE(r.ok()) << testing::error_text(r);
  EXPECT_EQ(r->release, (semver::Version{5, 6, 0}));
  EXPECT_EQ(r->features_hash, 123u);
  EXPECT_TRUE(r->supports_session_options);
  // One environment with three host names shows that the fixture's ranges were expanded. Dotted
  // and dashed names can appear in the same list because expansion keeps each base's own form.
  ASSERT_EQ(r->vips_per_cnode.size(), 1u);
  EXPECT_EQ(r->vips_per_cnode.at(handshake::EnvId{1}),
            (std::vector<std::string>{"10.0.0.5", "10.0.0.6", "ipv4-10-0-1-9"}));
}

// The requests must encode byte for byte as the reference encoder does. That pins field order, the
// omission of default values and map entry layout, not just values that decode to the same thing.
TEST(GoldenTest, RequestsMatchTheReferenceEncoder) {
  query::StartQueryRequest start{TxId{0}, "SELECT 1", {}};
  // The session parameter map is keyed by scope and name; a negative int64 value exercises signed
  // varint encoding in the body.
  start.session_parameters[{query::SessionOptionScope::SessionSetting, "i"}] =
      query::ParamValue{int64_t{-1}};
  const auto start_request = start.serialize();
  // body.bytes() is a view into the request; it is copied into a vector so that it can be compared
  // with the fixture.
  auto body = start_request.body.bytes();
  EXPECT_EQ(std::vector<uint8_t>(body.begin(), body.end()),
            fixture("start_query_request.pb"));

  // Query id {31, 2} and ticket bytes 0x0a, 0xff, 0x00 are the same values the status fixture
  // decodes to ("[A, FF, 0]" in kStatusDebug). This request therefore fetches the ticket that a
  // status reply handed out.
  data::GetDataRequest get{{31, 2},
                           query::TicketId{{"type.verodo/ticket", {0x0a, 0xff, 0x00}}},
                           0,
                           std::chrono::seconds(5)};
  auto request = get.serialize();
  body = request.body.bytes();
  EXPECT_EQ(std::vector<uint8_t>(body.begin(), body.end()),
            fixture("get_data_request.pb"));
}

// Every page is decoded with the same paging headers, so only the body and the entry type differ.
// The template argument picks the decoder: flatbuffers for Schema and Table, an Arrow IPC schema
// for Column.
template <class E>
auto listing_page(const std::string& name) {
  return listing::ListEntriesRequest<E>::deserialize_response(Reply{
      200, {{"tabular-next-key", "n"}, {"tabular-is-truncated", "true"}}, fixture(name)}
                                                                  .reader());
}

TEST(GoldenTest, ListingPages) {
  auto schemas = listing_page<listing::Schema>("schema_listing.fb");
  ASSERT_TRUE(schemas.ok()) << testing::error_text(schemas);
  EXPECT_EQ(schemas->entries, (std::vector<std::string>{"a", "b"}));
  auto tables = listing_page<listing::Table>("table_listing.fb");
  ASSERT_TRUE(tables.ok()) << testing::error_text(tables);
  EXPECT_EQ(tables->entries, (std::vector<std::string>{"t1", "t2", "t3"}));
  // A table page is not a schema page: its field 1 is a string, not a vector.
  EXPECT_FALSE(listing_page<listing::Schema>("table_listing.fb").ok());

  // A column page is an Arrow IPC schema, and each entry is one field of it.
  auto columns = listing_page<listing::Column>("column_page.arrow");
  ASSERT_TRUE(columns.ok()) << testing::error_text(columns);
  ASSERT_EQ(columns->entries.size(), 3u);
  EXPECT_EQ(columns->entries[0]->name(), "id");
  EXPECT_FALSE(columns->entries[0]->nullable());
  // Field-level metadata survives decoding; checking for non-null first keeps a failure readable.
  ASSERT_NE(columns->entries[0]->metadata(), nullptr);
  EXPECT_EQ(columns->entries[1]->type()->id(), columnar::TypeId::List);
  EXPECT_EQ(columns->entries[2]->name(), "at");
}

// The full debug rendering pins every stats field, including optional ones shown as Some or None.
// It also shows that a VIP range with address_count 0 is kept as sent, not dropped.
TEST(GoldenTest, TableStatsReply) {
  auto r = table_stats::GetTableStatsRequest::deserialize_response(
      Reply{200, {}, fixture("table_stats.fb")}.reader());
  ASSERT_TRUE(r.ok()) << testing::error_text(r);
  EXPECT_EQ(
      util::debug_string(*r),
      "TableStats { num_rows: 1000, size_in_bytes: 65536, write_amplification: 2, "
      "acummulative_row_inserition_count: 5000, is_external_rowid_alloc: true, "
      "sorting_info: Some(SortingInfo { sorting_score: 42 }), vector_index: "
      "Some(VectorIndexInfo { column: \"embedding\", distance_metric: \"cosine\", "
      "sql_distance_function: \"array_cosine_distance\", cluster_quantization: \"pq\", "
      "search_quantization: \"sq\" }), partitioning_info: None, vips: [VipRange { "
      "start_address: \"10.0.0.1\", address_count: 4 }, VipRange { start_address: "
      "\"10.0.1.1\", address_count: 0 }] }");
}

}  // namespace
}  // namespace protocol::messages
