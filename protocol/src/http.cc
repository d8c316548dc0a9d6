/*
 * Maps the header and query-key enumerations to wire text through tables indexed by enumerator
 * value, and looks up reply headers by name without regard to ASCII case, checking each value.
 * Reply bodies are drained either into a bounded buffer or handed over as a stream. Each
 * ResponseReader is meant to be consumed once: into_bytes drops the drained body and into_stream
 * moves it out.
 */
#include "protocol/src/http.h"

#include <algorithm>
#include <cstring>

#include "protocol/src/utf8.h"

namespace protocol::http {
namespace {

struct HeaderInfo {
  std::string_view wire;
  std::string_view variant;
};
// Rows must stay in the order of the Header enumerators, because wire_name and variant_name index
// this table with the enumerator's value; a new Header needs a row at the same position.
constexpr HeaderInfo kHeaders[] = {
    {"tabular-txid", "TxId"},
    {"tabular-next-key", "NextKey"},
    {"tabular-max-keys", "MaxKeys"},
    {"tabular-is-truncated", "IsTruncated"},
    {"tabular-protobuf-size", "ProtoBufSize"},
    {"tabular-name-prefix", "NamePrefix"},
    {"tabular-get-zerv-version", "ServerVersionQuery"},
    {"Server", "ServerVersion"},
    {"end-user", "EndUser"},
};

// Indexed by QueryKey value, so the order must match that enumeration.
constexpr std::string_view kQueryKeys[] = {
    "query-engine-capabilities",
    "transaction",
    "verodo-run-query",
    "verodo-query-status",
    "verodo-data",
    "schema",
    "table",
    "column",
    "rows",
    "stats",
};

// ASCII only: adding 32 maps 'A' (65) to 'a' (97), and every other byte compares as it is, so
// non-ASCII letters that differ in case never match.
bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A header value counts only when, after trimming, it holds nothing but tab,
// blank and visible ASCII. Any byte above 0x7E (so any non-ASCII UTF-8) fails.
bool is_plain_header_text(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

}  // namespace

std::string_view method_name(Method method) {
  switch (method) {
    case Method::Get:
      return "GET";
    case Method::Post:
      return "POST";
    case Method::Put:
      return "PUT";
    // Delete breaks out to the shared return, which also yields "DELETE" for any value outside the
    // enumeration.
    case Method::Delete:
      break;
  }
  return "DELETE";
}

std::string_view wire_name(Header header) {
  return kHeaders[static_cast<int>(header)].wire;
}
std::string_view variant_name(Header header) {
  return kHeaders[static_cast<int>(header)].variant;
}
std::string_view query_key_text(QueryKey key) {
  return kQueryKeys[static_cast<int>(key)];
}
std::string url_query(QueryKey key) { return std::string(query_key_text(key)) + "="; }

std::span<const uint8_t> Body::bytes() const {
  if (const auto* owned = std::get_if<std::vector<uint8_t>>(&v_)) return *owned;
  return std::get<std::span<const uint8_t>>(v_);
}

util::Result<size_t, util::IoError> MemoryInputStream::read_some(uint8_t* dst,
                                                                 size_t capacity) {
  // pos_ never passes bytes_.size(), so the subtraction cannot wrap; once everything is read n is
  // 0, which into_bytes takes as the end of the stream.
  const size_t n = std::min(capacity, bytes_.size() - pos_);
  if (n > 0) std::memcpy(dst, bytes_.data() + pos_, n);
  pos_ += n;
  return n;
}

error::Result<std::string_view> ResponseReader::header(Header header) const {
  const std::string_view name = wire_name(header);
  for (const auto& [key, value] : response_.headers) {
    if (!equals_ignore_ascii_case(key, name)) continue;
    // Not UTF-8, or anything but tab, blank and visible ASCII once trimmed: the
    // header counts as absent.
    if (!is_utf8(value)) break;
    const std::string_view trimmed = trim_unicode_whitespace(value);
    if (!is_plain_header_text(trimmed)) break;
    return trimmed;
  }
  return util::Err{error::Error::decode("Missing header '" + std::string(name) + "'")};
}

error::Result<uint64_t> ResponseReader::parse_header_u64(Header h) const {
  // A missing or rejected header returns its "Missing header" error unchanged; only a present
  // value that fails parsing is wrapped by header_parse_error together with the trimmed value.
  UTIL_ASSIGN_OR_RETURN(std::string_view value, header(h));
  auto parsed = parse_u64(value);
  if (!parsed.ok()) return util::Err{header_parse_error(h, value, parsed.error())};
  return *parsed;
}

error::Result<bool> ResponseReader::parse_header_bool(Header h) const {
  UTIL_ASSIGN_OR_RETURN(std::string_view value, header(h));
  auto parsed = parse_bool(value);
  if (!parsed.ok()) return util::Err{header_parse_error(h, value, parsed.error())};
  return *parsed;
}

error::Result<std::vector<uint8_t>> ResponseReader::into_bytes() && {
  std::vector<uint8_t> out;
  if (!response_.body) return out;
  uint8_t chunk[16 * 1024];
  for (;;) {
    auto got = response_.body->read_some(chunk, sizeof chunk);
    if (!got.ok()) return util::Err{error::Error::read(std::move(got).error())};
    if (*got == 0) break;
    // The check runs before appending, so a body of exactly kMaxBufferedBodyBytes is accepted, and
    // one byte more fails without that chunk being copied.
    if (out.size() + *got > kMaxBufferedBodyBytes) {
      return util::Err{error::Error::read(util::IoError{
          util::IoError::Kind::Other,
          "response body exceeds " + std::to_string(kMaxBufferedBodyBytes) + " bytes"})};
    }
    out.insert(out.end(), chunk, chunk + *got);
  }
  response_.body.reset();
  return out;
}

std::unique_ptr<util::InputStream> ResponseReader::into_stream() && {
  if (!response_.body) return std::make_unique<MemoryInputStream>(std::vector<uint8_t>{});
  return std::move(response_.body);
}

}  // namespace protocol::http
