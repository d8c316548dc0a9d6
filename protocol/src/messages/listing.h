// The paged listing of the schemas of a bucket, the tables of a schema and the
// columns of a table.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "columnar/type.h"
#include "protocol/src/error.h"
#include "protocol/src/http.h"
#include "protocol/src/lib.h"
#include "protocol/src/messages/mod.h"
#include "util/debug.h"

namespace protocol::messages::listing {

// The page size every listing request asks for.
inline constexpr std::string_view kMaxKeys = "1000";

// Entry kinds: each names its query key, adds its request headers and decodes
// the entries of one page body.

struct Schema {
  using Entry = std::string;
  static constexpr http::QueryKey kQueryKey = http::QueryKey::Schema;

  std::optional<std::string> name_prefix;

  void add_headers(http::Headers& headers) const;
  // A SchemaListing flatbuffer: the names of `schemas`.
  static error::Result<std::vector<Entry>> deserialize_entries(
      std::span<const uint8_t> body);

  friend void debug_fmt(util::DebugWriter& w, const Schema& s) {
    w.record("Schema").field("name_prefix", s.name_prefix).finish();
  }
};

struct Table {
  using Entry = std::string;
  static constexpr http::QueryKey kQueryKey = http::QueryKey::Table;

  void add_headers(http::Headers&) const {}
  // A TableListing flatbuffer: the names of `tables`.
  static error::Result<std::vector<Entry>> deserialize_entries(
      std::span<const uint8_t> body);

  friend void debug_fmt(util::DebugWriter& w, const Table&) { w.raw("Table"); }
};

struct Column {
  using Entry = columnar::FieldPtr;
  static constexpr http::QueryKey kQueryKey = http::QueryKey::Column;

  void add_headers(http::Headers&) const {}
  // One Arrow IPC schema message: its fields.
  static error::Result<std::vector<Entry>> deserialize_entries(
      std::span<const uint8_t> body);

  friend void debug_fmt(util::DebugWriter& w, const Column&) { w.raw("Column"); }
};

// The debug form of a page's entries: names, or fields.
void debug_entries(util::DebugWriter& w, const std::vector<std::string>& entries);
void debug_entries(util::DebugWriter& w, const std::vector<columnar::FieldPtr>& entries);

template <class E>
struct ListEntriesResponse {
  std::string next_key;
  bool is_truncated = false;
  std::vector<typename E::Entry> entries;

  friend void debug_fmt(util::DebugWriter& w, const ListEntriesResponse& r) {
    w.record("ListEntriesResponse")
        .field("next_key", r.next_key)
        .field("is_truncated", r.is_truncated)
        .field("entries", util::DebugWith{[&r](util::DebugWriter& out) {
                 debug_entries(out, r.entries);
               }})
        .finish();
  }
};

template <class E>
struct ListEntriesRequest {
  using Response = ListEntriesResponse<E>;

  TxId txid;
  std::string path;
  std::string next_key;  // "0" for the first page
  E entry_type;

  http::Request serialize() const {
    http::Request request;
    request.path = path;
    request.method = http::Method::Get;
    request.query_key = E::kQueryKey;
    request.headers.emplace(http::Header::NextKey, next_key);
    request.headers.emplace(http::Header::MaxKeys, std::string(kMaxKeys));
    request.headers.emplace(http::Header::TxId, txid.header_value());
    entry_type.add_headers(request.headers);
    return request;
  }

  // The headers are checked before the body is read.
  static error::Result<Response> deserialize_response(http::ResponseReader reader) {
    Response response;
    UTIL_ASSIGN_OR_RETURN(std::string_view next_key,
                          reader.header(http::Header::NextKey));
    response.next_key = std::string(next_key);
    UTIL_ASSIGN_OR_RETURN(response.is_truncated,
                          reader.parse_header_bool(http::Header::IsTruncated));
    UTIL_ASSIGN_OR_RETURN(auto body, std::move(reader).into_bytes());
    UTIL_ASSIGN_OR_RETURN(response.entries, E::deserialize_entries(body));
    return response;
  }

  friend void debug_fmt(util::DebugWriter& w, const ListEntriesRequest& r) {
    w.record("ListEntriesRequest")
        .field("txid", r.txid)
        .field("path", r.path)
        .field("next_key", r.next_key)
        .field("entry_type", r.entry_type)
        .finish();
  }
};

}  // namespace protocol::messages::listing
