#include "protocol/src/flatbuf.h"

#include "protocol/src/utf8.h"

namespace protocol::flatbuf {
namespace {

namespace listing = fbs::listing;
namespace stats = fbs::table_stats;

// Each check walks every string of a verified table, present or not read.
bool utf8(const flatbuffers::String* s) {
  return s == nullptr || is_utf8(std::string_view(s->data(), s->size()));
}

template <class T, class F>
bool all_of(const flatbuffers::Vector<flatbuffers::Offset<T>>* v, F&& check) {
  if (v == nullptr) return true;
  for (const T* element : *v) {
    if (element != nullptr && !check(*element)) return false;
  }
  return true;
}

bool strings_are_utf8(const listing::ListingEntry& e) {
  return utf8(e.name()) && utf8(e.properties()) && utf8(e.handle());
}
bool strings_are_utf8(const listing::SchemaListing& l) {
  return utf8(l.bucket_name()) &&
         all_of(l.schemas(), [](const auto& e) { return strings_are_utf8(e); });
}
bool strings_are_utf8(const listing::TableListing& l) {
  return utf8(l.bucket_name()) && utf8(l.schema_name()) &&
         all_of(l.tables(), [](const auto& e) { return strings_are_utf8(e); });
}
bool strings_are_utf8(const stats::VectorIndexMetadata& m) {
  return utf8(m.column_name()) && utf8(m.distance_metric()) &&
         utf8(m.sql_function_name()) && utf8(m.cluster_quantization()) &&
         utf8(m.search_quantization());
}
bool strings_are_utf8(const stats::TableStatsReply& r) {
  return utf8(r.address_type()) &&
         all_of(r.vips(), [](const auto& v) { return utf8(v.start_address()); }) &&
         (r.vector_index_metadata() == nullptr ||
          strings_are_utf8(*r.vector_index_metadata())) &&
         all_of(r.vector_indices_metadata(),
                [](const auto& m) { return strings_are_utf8(m); });
}

error::Error verify_error(std::string reason) {
  return error::Error::decode("Failed to deserialize flatbuf",
                              InvalidFlatbuffer{std::move(reason)});
}

}  // namespace

template <class Root>
error::Result<const Root*> root(std::span<const uint8_t> body) {
  if (body.size() < sizeof(flatbuffers::uoffset_t)) {
    return util::Err{verify_error("buffer too short for a root table offset")};
  }
  if (body.size() >= kMaxBufferSize) {
    return util::Err{verify_error("buffer larger than the verifier's limit")};
  }
  flatbuffers::Verifier verifier(body.data(), body.size(), kMaxDepth, kMaxTables);
  if (!verifier.VerifyBuffer<Root>(nullptr)) {
    return util::Err{verify_error(
        "out-of-range offset, misaligned field, unterminated string, or nesting or table "
        "count over the limit")};
  }
  const Root* table = flatbuffers::GetRoot<Root>(body.data());
  if (!strings_are_utf8(*table)) return util::Err{verify_error("string is not UTF-8")};
  return table;
}

template error::Result<const listing::SchemaListing*> root(std::span<const uint8_t>);
template error::Result<const listing::TableListing*> root(std::span<const uint8_t>);
template error::Result<const stats::TableStatsReply*> root(std::span<const uint8_t>);

error::Error missing_field_error(std::string_view name) {
  return error::Error::decode("Flatbuf missing field: '" + std::string(name) + "'");
}

}  // namespace protocol::flatbuf
