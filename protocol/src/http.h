// The request model (what a message builds for the signed HTTP client) and the
// reply reader (what a message's reply decoder consumes).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "protocol/src/error.h"
#include "protocol/src/lib.h"
#include "util/debug.h"
#include "util/io.h"

namespace protocol::http {

enum class Method { Get, Post, Put, Delete };
// "GET", "POST", "PUT", "DELETE"
std::string_view method_name(Method method);

// The protocol header names. A reply header is looked up without regard to ASCII
// case; the first header of that name counts.
enum class Header {
  TxId,                // "tabular-txid"
  NextKey,             // "tabular-next-key"
  MaxKeys,             // "tabular-max-keys"
  IsTruncated,         // "tabular-is-truncated"
  ProtoBufSize,        // "tabular-protobuf-size"
  NamePrefix,          // "tabular-name-prefix"
  ServerVersionQuery,  // "tabular-get-zerv-version"
  ServerVersion,       // "Server"
  EndUser,             // "end-user"
};
std::string_view wire_name(Header header);
// The variant name: "TxId", "NextKey", ...
std::string_view variant_name(Header header);
inline void debug_fmt(util::DebugWriter& w, Header h) { w.raw(variant_name(h)); }

// The single URL query key of a request, sent as the key's text followed by "=".
enum class QueryKey {
  QueryEngineCapabilities,  // "query-engine-capabilities"
  Transaction,              // "transaction"
  RunQuery,                 // "verodo-run-query"
  QueryStatus,              // "verodo-query-status"
  Data,                     // "verodo-data"
  Schema,                   // "schema"
  Table,                    // "table"
  Column,                   // "column"
  Rows,                     // "rows"
  Stats,                    // "stats"
};
std::string_view query_key_text(QueryKey key);
// The URL query of a request: the key's text followed by "=".
std::string url_query(QueryKey key);

// A request body: bytes owned by the request, or a view of bytes held by the
// message the request was built from (which then outlives the request).
class Body {
 public:
  Body() = default;
  static Body owned(std::vector<uint8_t> bytes) { return Body(std::move(bytes)); }
  static Body view(std::span<const uint8_t> bytes) { return Body(bytes); }

  std::span<const uint8_t> bytes() const;
  size_t size() const { return bytes().size(); }
  bool empty() const { return size() == 0; }
  bool is_owned() const { return std::holds_alternative<std::vector<uint8_t>>(v_); }

 private:
  explicit Body(std::vector<uint8_t> bytes) : v_(std::move(bytes)) {}
  explicit Body(std::span<const uint8_t> bytes) : v_(bytes) {}
  std::variant<std::span<const uint8_t>, std::vector<uint8_t>> v_;
};

using Headers = std::unordered_map<Header, std::string>;

// One protocol request as a message builds it. The fixed headers and the
// connection's common headers are added by the sender.
struct Request {
  std::string path;  // "/" or "schema/table" (the sender adds a leading "/")
  Body body;
  Method method = Method::Get;
  Headers headers;  // request-specific protocol headers only
  QueryKey query_key = QueryKey::Transaction;
  // The lower-case hex SHA-256 of the body when it was computed ahead (large
  // bodies, hashed while an earlier request was sending); empty: the sender
  // hashes the body.
  std::string payload_hash = {};

  // A request to the root path, the target of every request that names no table.
  // The path is set at construction: assigning a literal to it afterwards makes
  // g++ 12 at -O3 warn falsely (-Wrestrict) about the string copy.
  static Request to_root(Method method, QueryKey query_key, Body body = {}) {
    return Request{"/", std::move(body), method, {}, query_key};
  }
};

// One HTTP reply as the HTTP client produces it: status, headers in arrival
// order (names and values as received), and the body not yet read.
struct HttpResponse {
  uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::unique_ptr<util::InputStream> body;
};

// A body stream over bytes in memory (tests, and replies already buffered).
class MemoryInputStream : public util::InputStream {
 public:
  explicit MemoryInputStream(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  util::Result<size_t, util::IoError> read_some(uint8_t* dst, size_t capacity) override;

 private:
  std::vector<uint8_t> bytes_;
  size_t pos_ = 0;
};

// The largest reply body that `into_bytes` reads into memory. Buffered replies
// (errors, listings, statistics, capabilities, query status) are far smaller;
// data replies are streamed and not bound by this.
inline constexpr size_t kMaxBufferedBodyBytes = 256u << 20;

// Owns one HTTP reply and hands it to one reply decoder, which consumes it.
class ResponseReader {
 public:
  explicit ResponseReader(HttpResponse response) : response_(std::move(response)) {}

  uint16_t status() const { return response_.status; }

  // The header's value without leading and trailing white space. A value that is
  // not UTF-8 or holds a character other than tab, blank and visible ASCII counts
  // as absent: "Missing header '{}'".
  error::Result<std::string_view> header(Header header) const;
  // The header parsed as an unsigned 64-bit decimal or as "true"/"false";
  // "Failed to parse '{}' header with value: {}" with the parse error as cause.
  error::Result<uint64_t> parse_header_u64(Header header) const;
  error::Result<bool> parse_header_bool(Header header) const;

  // The whole body, read to its end; an I/O failure is a Read error.
  error::Result<std::vector<uint8_t>> into_bytes() &&;
  // The body as a byte stream (never null; an absent body reads as empty).
  std::unique_ptr<util::InputStream> into_stream() &&;

 private:
  HttpResponse response_;
};

// Decode "Failed to parse '{}' header with value: {}" with `cause`.
template <class E>
error::Error header_parse_error(Header header, std::string_view value, E cause) {
  return error::Error::decode("Failed to parse '" + std::string(wire_name(header)) +
                                  "' header with value: " + std::string(value),
                              std::move(cause));
}

}  // namespace protocol::http
