#include "protocol/src/flatbuf.h"

#include <unordered_set>

#include "protocol/src/utf8.h"
#include "util/apparent_size.h"

namespace protocol::flatbuf {
namespace {

namespace listing = fbs::listing;
namespace stats = fbs::table_stats;

// Visits every table, vector and string of a verified reply, each time an offset
// leads to it: charges its apparent size, so that a reply pointing many times at
// one large object fails before it is scanned or copied, and checks that every
// string, read or not, is UTF-8. Each visit stops at the first failure, whose
// reason it keeps.
class Walk {
 public:
  explicit Walk(size_t buffer_size) : size_(buffer_size) {}

  const std::string& failure() const { return failure_; }

  template <class T>
  bool table(const T* t) {
    return size_.add_table(t) || over_limit();
  }
  // A string that several offsets share is charged at each reference but scanned
  // once, so that the scans never cost more than the buffer's length.
  bool string(const flatbuffers::String* s) {
    if (!size_.add_string(s)) return over_limit();
    if (s == nullptr || !scanned_.insert(s).second) return true;
    if (!is_utf8(std::string_view(s->data(), s->size()))) {
      failure_ = "string is not UTF-8";
      return false;
    }
    return true;
  }
  // A vector of tables, each visited by `visit`.
  template <class T, class F>
  bool tables(const flatbuffers::Vector<flatbuffers::Offset<T>>* v, F&& visit) {
    if (!size_.add_vector(v)) return over_limit();
    if (v == nullptr) return true;
    for (const T* element : *v) {
      if (element != nullptr && !visit(*this, *element)) return false;
    }
    return true;
  }

 private:
  bool over_limit() {
    failure_ = size_.over_limit_text();
    return false;
  }

  util::ApparentSize size_;
  std::unordered_set<const flatbuffers::String*> scanned_;
  std::string failure_;
};

bool visit(Walk& w, const listing::ListingEntry& e) {
  return w.table(&e) && w.string(e.name()) && w.string(e.properties()) &&
         w.string(e.handle());
}
bool visit(Walk& w, const listing::SchemaListing& l) {
  return w.table(&l) && w.string(l.bucket_name()) &&
         w.tables(l.schemas(), [](Walk& w, const auto& e) { return visit(w, e); });
}
bool visit(Walk& w, const listing::TableListing& l) {
  return w.table(&l) && w.string(l.bucket_name()) && w.string(l.schema_name()) &&
         w.tables(l.tables(), [](Walk& w, const auto& e) { return visit(w, e); });
}
bool visit(Walk& w, const stats::VipRange& v) {
  return w.table(&v) && w.string(v.start_address());
}
bool visit(Walk& w, const stats::VectorIndexMetadata& m) {
  return w.table(&m) && w.string(m.column_name()) && w.string(m.distance_metric()) &&
         w.string(m.sql_function_name()) && w.string(m.cluster_quantization()) &&
         w.string(m.search_quantization());
}
bool visit(Walk& w, const stats::TableStatsReply& r) {
  return w.table(&r) && w.string(r.address_type()) &&
         w.tables(r.vips(), [](Walk& w, const auto& v) { return visit(w, v); }) &&
         (r.vector_index_metadata() == nullptr || visit(w, *r.vector_index_metadata())) &&
         w.tables(r.vector_indices_metadata(),
                  [](Walk& w, const auto& m) { return visit(w, m); });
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
  Walk walk(body.size());
  if (!visit(walk, *table)) return util::Err{verify_error(walk.failure())};
  return table;
}

template error::Result<const listing::SchemaListing*> root(std::span<const uint8_t>);
template error::Result<const listing::TableListing*> root(std::span<const uint8_t>);
template error::Result<const stats::TableStatsReply*> root(std::span<const uint8_t>);

error::Error missing_field_error(std::string_view name) {
  return error::Error::decode("Flatbuf missing field: '" + std::string(name) + "'");
}

}  // namespace protocol::flatbuf
