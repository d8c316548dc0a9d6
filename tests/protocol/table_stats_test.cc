/*
 * Checks GetTableStatsRequest: its GET request form, and how its flatbuffer reply decodes into
 * TableStats. ReplyBuilder lets each test add root fields through a callback and returns the
 * finished buffer, which decode sends through deserialize_response. The tests cover defaults for
 * absent fields, flags that gate optional values, required strings in nested tables, and malformed
 * buffers that must fail verification. They also cover replies that reuse one large table many
 * times, where the decoder must bound its work relative to the buffer size.
 */
#include "protocol/src/messages/table_stats.h"

#include <gtest/gtest.h>

#include "table_stats_generated.h"
#include "tests/protocol/test_support.h"
#include "tests/support/hostile_replies.h"
#include "util/debug.h"

namespace protocol::messages::table_stats {
namespace {

namespace fb = protocol::fbs::table_stats;
using testing::Reply;

// Builds a reply; `fill` adds fields to the root table under construction.
struct ReplyBuilder {
  // One builder per reply. Strings and vectors for the root must be created on it before finish
  // opens the root table, because flatbuffers cannot build nested objects while a table is open.
  flatbuffers::FlatBufferBuilder b;
  std::vector<uint8_t> finish(
      const std::function<void(fb::TableStatsReplyBuilder&)>& fill) {
    fb::TableStatsReplyBuilder root(b);
    fill(root);
    b.Finish(root.Finish());
    // Copies the finished bytes into a new vector.
    return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
  }
};

error::Result<TableStats> decode(const std::vector<uint8_t>& body) {
  return GetTableStatsRequest::deserialize_response(Reply{200, {}, body}.reader());
}

TEST(TableStatsTest, Request) {
  GetTableStatsRequest request{TxId{4}, {"s", "t"}};
  auto r = request.serialize();
  EXPECT_EQ(r.method, http::Method::Get);
  EXPECT_EQ(r.path, "s/t");
  EXPECT_EQ(r.query_key, http::QueryKey::Stats);
  EXPECT_EQ(r.headers, (http::Headers{{http::Header::TxId, "4"}}));
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(
      util::debug_string(request),
      R"(GetTableStatsRequest { txid: TxId(0x4), table: TableRef { schema: "s", table: "t" } })");
}

TEST(TableStatsTest, EmptyReplyTakesDefaults) {
  ReplyBuilder rb;
  // A root with no fields must decode to a default-constructed TableStats, with every optional
  // part None and no vips.
  auto stats = decode(rb.finish([](auto&) {}));
  ASSERT_TRUE(stats.ok()) << testing::error_text(stats);
  EXPECT_EQ(*stats, TableStats{});
  EXPECT_EQ(
      util::debug_string(*stats),
      "TableStats { num_rows: 0, size_in_bytes: 0, write_amplification: 0, "
      "acummulative_row_inserition_count: 0, is_external_rowid_alloc: false, "
      "sorting_info: None, vector_index: None, partitioning_info: None, vips: [] }");
}

TEST(TableStatsTest, FullReply) {
  ReplyBuilder rb;
  auto& b = rb.b;
  // The ranges and nested tables are all built before the root, as finish requires.
  std::vector<flatbuffers::Offset<fb::VipRange>> ranges{
      fb::CreateVipRange(b, b.CreateString("10.0.0.1"), 4),
      fb::CreateVipRange(b, b.CreateString("10.0.1.1"))};
  auto vips = b.CreateVector(ranges);
  auto index = fb::CreateVectorIndexMetadata(
      b, b.CreateString("emb"), b.CreateString("l2"), b.CreateString("array_distance"),
      b.CreateString("pq"), b.CreateString("sq"), 50);
  // This list holds one entry with none of its strings set, yet the decode below still succeeds.
  auto indices = b.CreateVector(std::vector<flatbuffers::Offset<fb::VectorIndexMetadata>>{
      fb::CreateVectorIndexMetadata(b)});
  auto address_type = b.CreateString("ipv4");
  auto stats = decode(rb.finish([&](fb::TableStatsReplyBuilder& root) {
    // A negative row count is kept as -1, and num_partitions takes the full 64-bit maximum.
    root.add_num_rows(-1);
    root.add_size_in_bytes(2048);
    root.add_is_external_rowid_alloc(true);
    root.add_address_type(address_type);
    root.add_vips(vips);
    root.add_sorting_key_enabled(true);
    root.add_write_amplification(3);
    root.add_acummulative_row_inserition_count(99);
    root.add_vector_index_metadata(index);
    root.add_partitioning_key_enabled(true);
    root.add_num_partitions(UINT64_MAX);
    root.add_vector_indices_metadata(indices);
  }));
  ASSERT_TRUE(stats.ok()) << testing::error_text(stats);
  EXPECT_EQ(stats->num_rows, -1);
  EXPECT_EQ(stats->size_in_bytes, 2048);
  EXPECT_TRUE(stats->is_external_rowid_alloc);
  EXPECT_EQ(stats->sorting_info, SortingInfo{0});  // enabled without a score
  EXPECT_EQ(stats->partitioning_info, PartitioningInfo{UINT64_MAX});
  EXPECT_EQ(stats->vector_index->sql_distance_function, "array_distance");
  // A range built without a count decodes with address_count 0.
  EXPECT_EQ(stats->vips, (std::vector<VipRange>{{"10.0.0.1", 4}, {"10.0.1.1", 0}}));
  // address_type is set above but does not appear in the debug form.
  EXPECT_EQ(util::debug_string(*stats),
            "TableStats { num_rows: -1, size_in_bytes: 2048, write_amplification: 3, "
            "acummulative_row_inserition_count: 99, is_external_rowid_alloc: true, "
            "sorting_info: Some(SortingInfo { sorting_score: 0 }), vector_index: "
            "Some(VectorIndexInfo { column: \"emb\", distance_metric: \"l2\", "
            "sql_distance_function: \"array_distance\", cluster_quantization: \"pq\", "
            "search_quantization: \"sq\" }), partitioning_info: Some(PartitioningInfo { "
            "num_partitions: 18446744073709551615 }), vips: [VipRange { start_address: "
            "\"10.0.0.1\", address_count: 4 }, VipRange { start_address: \"10.0.1.1\", "
            "address_count: 0 }] }");
}

TEST(TableStatsTest, DisabledFlagsHideTheirValues) {
  ReplyBuilder rb;
  auto stats = decode(rb.finish([](fb::TableStatsReplyBuilder& root) {
    // The score and the partition count are reported only when their flag is on. Sorting is
    // explicitly off and partitioning is never enabled, so both stay None.
    root.add_sorting_key_enabled(false);
    root.add_sorting_score(42);
    root.add_num_partitions(7);
  }));
  ASSERT_TRUE(stats.ok());
  EXPECT_FALSE(stats->sorting_info.has_value());
  EXPECT_FALSE(stats->partitioning_info.has_value());
}

TEST(TableStatsTest, MissingRequiredStrings) {
  const char* names[] = {"column_name", "distance_metric", "sql_function_name",
                         "cluster_quantization", "search_quantization"};
  // Each pass leaves one of the five index strings as a null offset, which flatbuffers treats as
  // an absent field, and the error must name exactly that field.
  for (int missing = 0; missing < 5; ++missing) {
    ReplyBuilder rb;
    auto& b = rb.b;
    flatbuffers::Offset<flatbuffers::String> s[5];
    for (int i = 0; i < 5; ++i) {
      if (i != missing) s[i] = b.CreateString("v");
    }
    auto index = fb::CreateVectorIndexMetadata(b, s[0], s[1], s[2], s[3], s[4]);
    // A range without start_address as well: the vector index is reported first.
    auto vips = b.CreateVector(
        std::vector<flatbuffers::Offset<fb::VipRange>>{fb::CreateVipRange(b, 0, 1)});
    auto stats = decode(rb.finish([&](fb::TableStatsReplyBuilder& root) {
      root.add_vector_index_metadata(index);
      root.add_vips(vips);
    }));
    EXPECT_EQ(testing::error_text(stats),
              std::string("Flatbuf missing field: 'VectorIndexMetadata.") +
                  names[missing] + "': None");
  }
  // With no index present, a range missing start_address after a valid range is reported under
  // VipRange.
  ReplyBuilder rb;
  auto vips = rb.b.CreateVector(std::vector<flatbuffers::Offset<fb::VipRange>>{
      fb::CreateVipRange(rb.b, rb.b.CreateString("a")), fb::CreateVipRange(rb.b, 0, 1)});
  auto stats =
      decode(rb.finish([&](fb::TableStatsReplyBuilder& root) { root.add_vips(vips); }));
  EXPECT_EQ(testing::error_text(stats),
            "Flatbuf missing field: 'VipRange.start_address': None");
}

TEST(TableStatsTest, BadBuffers) {
  ReplyBuilder rb;
  auto address_type = rb.b.CreateString("ipv4");
  // A valid reply whose address_type string is never decoded. Each case below damages it and must
  // fail verification as a whole.
  auto good = rb.finish([&](fb::TableStatsReplyBuilder& root) {
    root.add_address_type(address_type);
    root.add_num_rows(5);
  });
  ASSERT_TRUE(decode(good).ok());

  std::vector<std::pair<const char*, std::vector<uint8_t>>> cases;
  cases.emplace_back("empty", std::vector<uint8_t>{});
  cases.emplace_back("three bytes", std::vector<uint8_t>{4, 0, 0});
  cases.emplace_back("root offset out of range",
                     std::vector<uint8_t>{0xFF, 0, 0, 0, 0, 0, 0, 0});
  auto truncated = good;
  // Dropping the last four bytes leaves offsets that point past the end.
  truncated.resize(good.size() - 4);
  cases.emplace_back("truncated", truncated);
  const std::string ipv4 = "ipv4";
  const size_t at = static_cast<size_t>(
      std::search(good.begin(), good.end(), ipv4.begin(), ipv4.end()) - good.begin());
  // The byte after "ipv4" is the string's terminating zero. Replacing it makes the string
  // unterminated, even though the decoder never reads that string.
  auto unterminated = good;
  unterminated[at + 4] = 'x';
  cases.emplace_back("unterminated unread string", unterminated);
  auto not_utf8 = good;
  // Overwriting the first character with 0xC0 makes the string invalid UTF-8, which verification
  // rejects.
  not_utf8[at] = 0xC0;
  cases.emplace_back("unread string not UTF-8", not_utf8);
  for (const auto& [what, body] : cases) {
    auto stats = decode(body);
    ASSERT_FALSE(stats.ok()) << what;
    EXPECT_EQ(stats.error().message(), "Failed to deserialize flatbuf") << what;
  }
}

// Replies whose vips (decoded) or vector index metadata (only verified) all point
// at one table with a 1 MiB string: a thousand references would scan or copy a
// GiB; a few still decode.
TEST(TableStatsTest, SharedTablesCostAtMostAFewTimesTheReply) {
  constexpr size_t kString = size_t{1} << 20;
  for (bool vips : {true, false}) {
    SCOPED_TRACE(vips ? "vips" : "vector indices");
    // One reference to the 1 MiB table decodes. With vips the single range is returned; with
    // vector indices, vips stays empty.
    auto few = decode(hostile::table_stats_sharing_one_table(vips, kString, 1));
    ASSERT_TRUE(few.ok()) << testing::error_text(few);
    EXPECT_EQ(few->vips.size(), vips ? 1u : 0u);
    // A thousand references exceed the bound, which the error states as eight times the reply's
    // length, computed here from many.size().
    const auto many = hostile::table_stats_sharing_one_table(vips, kString, 1000);
    EXPECT_EQ(
        testing::error_text(decode(many)),
        R"(Failed to deserialize flatbuf: Some(InvalidFlatbuffer { reason: "apparent )"
        "size over " +
            std::to_string(8 * many.size()) +
            R"( bytes, 8 times the buffer's length" }))");
  }
}

}  // namespace
}  // namespace protocol::messages::table_stats
