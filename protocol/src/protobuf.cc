/*
 * Encodes the five request messages to the proto3 wire format and decodes the four reply types
 * from it. Encoding runs through one Encoder that appends keys and values to a byte vector, with
 * one fields overload per message; a nested message is encoded by a separate Encoder and copied in
 * as length-delimited bytes. Decoding walks a Reader over the buffer, looks up each key's field
 * number in a per-message Schema table and calls that field's decode function, which checks the
 * wire type first. Unknown numbers are skipped, and a depth counter on the Reader bounds nested
 * messages and skipped groups.
 */
#include "protocol/src/protobuf.h"

#include <bit>
#include <cstring>

#include "protocol/src/utf8.h"

namespace protocol::protobuf {
namespace {

// ============================== encoding ==============================

enum class WireType : uint8_t {
  // These are the wire-type numbers carried in the low three bits of every key; Reader::key
  // rejects 6 and 7, so these six cover every value it accepts.
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};

class Encoder {
 public:
  // Base-128 with the least significant group first and the high bit set on every byte but the
  // last, so 300 becomes 0xAC 0x02; a 64-bit value takes at most ten bytes.
  void varint(uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<uint8_t>(v | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<uint8_t>(v));
  }
  // The field number shifted left by three, with the wire type in the low bits: field 3
  // length-delimited gives 26, the single byte 0x1A.
  void key(uint32_t field, WireType wt) {
    varint((uint64_t{field} << 3) | static_cast<uint64_t>(wt));
  }

  // An implicit-presence scalar: omitted when zero.
  void implicit_varint(uint32_t field, uint64_t v) {
    // Zero is the proto3 default, so leaving it out decodes to the same value.
    if (v != 0) explicit_varint(field, v);
  }
  // Written even for zero, which lets StartQueryRequest's txid keep a present zero apart from an
  // absent one.
  void explicit_varint(uint32_t field, uint64_t v) {
    key(field, WireType::Varint);
    varint(v);
  }
  void fixed64(uint32_t field, uint64_t v) {
    key(field, WireType::SixtyFourBit);
    // Eight bytes, least significant first, with no varint compression.
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void bytes(uint32_t field, std::span<const uint8_t> b) {
    key(field, WireType::LengthDelimited);
    // The length prefix counts bytes, so for a string it is the UTF-8 byte count, not the
    // character count.
    varint(b.size());
    out_.insert(out_.end(), b.begin(), b.end());
  }
  void string(uint32_t field, std::string_view s) {
    // The characters are reinterpreted as bytes; no UTF-8 check is made on the encoding side.
    bytes(field, {reinterpret_cast<const uint8_t*>(s.data()), s.size()});
  }
  void implicit_string(uint32_t field, std::string_view s) {
    if (!s.empty()) string(field, s);
  }
  // A message-typed field: always written when set, even when empty.
  template <class M>
  void message(uint32_t field, const M& m) {
    // A separate encoder serializes the nested fields first, because the length prefix must be
    // known before the bytes; an empty message still yields its key and a length of 0.
    Encoder inner;
    inner.fields(m);
    bytes(field, inner.out_);
  }
  template <class M>
  void message(uint32_t field, const std::optional<M>& m) {
    // An absent optional writes nothing, while a present but empty one writes the key and a zero
    // length.
    if (m) message(field, *m);
  }

  void fields(const QueryId& m) {
    implicit_varint(1, m.req_id);
    implicit_varint(2, m.vip_id);
  }
  void fields(const Offset& m) { implicit_varint(1, m.record_batch_id); }
  void fields(const Any& m) {
    implicit_string(1, m.type_url);
    if (!m.value.empty()) bytes(2, m.value);
  }
  void fields(const Reason& m) { implicit_string(1, m.text); }
  void fields(const SessionOption& m) {
    implicit_string(1, m.name);
    // At most one alternative of the variant matches, so at most one value field is written;
    // monostate writes none, and an empty string is still written because the oneof member is set.
    if (const auto* s = std::get_if<std::string>(&m.value)) string(2, *s);
    if (const auto* i = std::get_if<int64_t>(&m.value))
      fixed64(4, static_cast<uint64_t>(*i));
    if (const auto* d = std::get_if<double>(&m.value))
      fixed64(5, std::bit_cast<uint64_t>(*d));
    implicit_varint(7, m.scope);
  }
  void fields(const StartQueryRequest& m) {
    // Each option becomes its own field-1 entry, in vector order, as a repeated message field.
    for (const auto& option : m.session_options) message(1, option);
    if (m.txid) explicit_varint(2, *m.txid);
    // A present sql is written even when empty, since it is a oneof member.
    if (m.sql) string(3, *m.sql);
  }
  void fields(const GetQueryStatusRequest& m) { message(1, m.query_id); }
  void fields(const FinishQueryRequest& m) {
    message(1, m.query_id);
    message(2, m.reason);
  }
  void fields(const GetDataRequest& m) {
    message(1, m.query_id);
    message(3, m.offset);
    // A zero timeout is omitted, so on the wire it cannot be told apart from an unset one.
    implicit_varint(4, m.timeout);
    message(7, m.ticket_id);
  }
  void fields(const FinishDataRequest& m) {
    message(1, m.query_id);
    message(3, m.reason);
    message(5, m.ticket_id);
  }

  // Rvalue-qualified, so the buffer can only be moved out of an encoder the caller is done with.
  std::vector<uint8_t> take() && { return std::move(out_); }

 private:
  std::vector<uint8_t> out_;
};

// Shared body of the public encode overloads; overload resolution on M picks the matching fields
// function at compile time.
template <class M>
std::vector<uint8_t> encode_fields(const M& m) {
  Encoder e;
  e.fields(m);
  return std::move(e).take();
}

// ============================== decoding ==============================

using Status = util::Result<void, DecodeError>;

// Starts with an empty stack; decode_fields adds (message, field) pairs as the error travels
// outwards.
util::Err<DecodeError> fail(std::string description) {
  return util::Err{DecodeError{std::move(description), {}}};
}

// Indexed by the numeric wire type, so the order must match WireType.
constexpr std::string_view kWireTypeNames[] = {"Varint",          "SixtyFourBit",
                                               "LengthDelimited", "StartGroup",
                                               "EndGroup",        "ThirtyTwoBit"};
// One cap for nested messages and skipped groups alike: with depth starting at 0, a nested read
// fails once the depth reaches 99.
constexpr int kRecursionLimit = 100;

class Reader {
 public:
  // The Reader only views the buffer, so the span's storage must outlive it.
  explicit Reader(std::span<const uint8_t> buf) : buf_(buf) {}

  size_t pos() const { return pos_; }
  size_t size() const { return buf_.size(); }
  // This cannot underflow, because every read checks the length it needs before it advances pos_.
  size_t remaining() const { return buf_.size() - pos_; }

  // Each byte adds seven bits at shift 7*i, so 0xAC 0x02 yields 0x2C | (2 << 7) = 300. The tenth
  // byte is at most 1, so it always ends the value; running out of input fails.
  Status varint(uint64_t& out) {
    uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
      if (pos_ >= buf_.size()) return fail("invalid varint");
      const uint8_t b = buf_[pos_++];
      // The tenth byte may only carry the top bit of a 64-bit value.
      if (i == 9 && b > 1) return fail("invalid varint");
      value |= uint64_t{b & 0x7Fu} << (7 * i);
      if (b < 0x80) {
        out = value;
        return {};
      }
    }
    return fail("invalid varint");
  }

  Status key(uint32_t& tag, WireType& wt) {
    uint64_t key = 0;
    UTIL_TRY(varint(key));
    // The key must fit 32 bits, so field numbers above 2^29 - 1 fail here.
    if (key > UINT32_MAX) return fail("invalid key value: " + std::to_string(key));
    const uint64_t wire = key & 7;
    // Only 6 and 7 are rejected; each of 0 through 5 maps to a WireType enumerator, which keeps
    // the cast below and the name-table index in range.
    if (wire > 5) return fail("invalid wire type value: " + std::to_string(wire));
    tag = static_cast<uint32_t>(key >> 3);
    // Field number 0 is not a valid protobuf field number.
    if (tag == 0) return fail("invalid tag value: 0");
    wt = static_cast<WireType>(wire);
    return {};
  }

  Status fixed(size_t n, uint64_t& out) {
    if (remaining() < n) return fail("buffer underflow");
    out = 0;
    // Little-endian: byte k supplies bits 8k to 8k+7.
    for (size_t i = 0; i < n; ++i) out |= uint64_t{buf_[pos_ + i]} << (8 * i);
    pos_ += n;
    return {};
  }

  // A length prefix and that many bytes, which must lie within the buffer.
  Status delimited(std::span<const uint8_t>& out) {
    uint64_t len = 0;
    UTIL_TRY(varint(len));
    // len is compared as a 64-bit value before the cast, so a huge prefix cannot wrap into a small
    // size_t.
    if (len > remaining()) return fail("buffer underflow");
    // The span views the Reader's buffer; no bytes are copied here.
    out = buf_.subspan(pos_, static_cast<size_t>(len));
    pos_ += static_cast<size_t>(len);
    return {};
  }

  // Skips one field of a number the schema does not list.
  Status skip(uint32_t tag, WireType wt, int depth) {
    // Groups are skipped by reading keys until the matching EndGroup and recursing into inner
    // groups; the EndGroup's number must equal the group's starting tag.
    uint64_t ignored = 0;
    std::span<const uint8_t> bytes;
    switch (wt) {
      case WireType::Varint:
        return varint(ignored);
      case WireType::SixtyFourBit:
        return fixed(8, ignored);
      case WireType::ThirtyTwoBit:
        return fixed(4, ignored);
      case WireType::LengthDelimited:
        return delimited(bytes);
      case WireType::EndGroup:
        // An EndGroup that arrives outside any group is malformed.
        return fail("unexpected end group tag");
      case WireType::StartGroup:
        break;
    }
    // Groups use the same limit as nested messages; their depth is passed as an argument, not
    // stored in the Reader's depth field.
    if (depth + 1 >= kRecursionLimit) return fail("recursion limit reached");
    for (;;) {
      uint32_t inner_tag = 0;
      WireType inner_wt{};
      UTIL_TRY(key(inner_tag, inner_wt));
      if (inner_wt == WireType::EndGroup) {
        if (inner_tag != tag) return fail("unexpected end group tag");
        return {};
      }
      UTIL_TRY(skip(inner_tag, inner_wt, depth + 1));
    }
  }

  // The nesting level: read_message raises it around each nested decode, and decode_fields passes
  // it to skip.
  int depth = 0;

 private:
  std::span<const uint8_t> buf_;
  size_t pos_ = 0;
};

// Yields, for example, "invalid wire type: Varint (expected LengthDelimited)" when a known field
// arrives with another wire type.
Status expect(WireType actual, WireType expected) {
  if (actual == expected) return {};
  return fail(
      "invalid wire type: " + std::string(kWireTypeNames[static_cast<int>(actual)]) +
      " (expected " + std::string(kWireTypeNames[static_cast<int>(expected)]) + ")");
}

// ---- field readers: each checks the wire type first ----

Status read_u64(Reader& r, WireType wt, uint64_t& out) {
  UTIL_TRY(expect(wt, WireType::Varint));
  return r.varint(out);
}
Status read_u32(Reader& r, WireType wt, uint32_t& out) {
  uint64_t v = 0;
  UTIL_TRY(read_u64(r, wt, v));
  out = static_cast<uint32_t>(v);  // a 32-bit field keeps the low 32 bits
  return {};
}
Status read_i32(Reader& r, WireType wt, int32_t& out) {
  uint32_t v = 0;
  UTIL_TRY(read_u32(r, wt, v));
  // Converts bit for bit, so an int32 of -1 sent as a ten-byte varint keeps its low bits
  // 0xFFFFFFFF and becomes -1 again.
  out = static_cast<int32_t>(v);
  return {};
}
Status read_i64(Reader& r, WireType wt, int64_t& out) {
  uint64_t v = 0;
  UTIL_TRY(read_u64(r, wt, v));
  // Two's-complement reinterpretation of all 64 bits.
  out = static_cast<int64_t>(v);
  return {};
}
Status read_bool(Reader& r, WireType wt, bool& out) {
  uint64_t v = 0;
  UTIL_TRY(read_u64(r, wt, v));
  // Any nonzero varint reads as true, not only 1.
  out = v != 0;
  return {};
}
Status read_bytes(Reader& r, WireType wt, std::vector<uint8_t>& out) {
  UTIL_TRY(expect(wt, WireType::LengthDelimited));
  std::span<const uint8_t> bytes;
  UTIL_TRY(r.delimited(bytes));
  // Copied out, so the decoded message does not refer to the input buffer.
  out.assign(bytes.begin(), bytes.end());
  return {};
}
Status read_string(Reader& r, WireType wt, std::string& out) {
  UTIL_TRY(expect(wt, WireType::LengthDelimited));
  std::span<const uint8_t> bytes;
  UTIL_TRY(r.delimited(bytes));
  // Unlike bytes fields, a string field fails as a whole if any part of it is not valid UTF-8.
  if (!is_utf8(bytes)) return fail("invalid string value: data is not UTF-8 encoded");
  out.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return {};
}
template <class T>
Status read_optional(Reader& r, WireType wt, std::optional<T>& out,
                     Status (*read)(Reader&, WireType, T&)) {
  // Reading into a temporary leaves out untouched on failure, and a later occurrence overwrites an
  // earlier one.
  T value{};
  UTIL_TRY(read(r, wt, value));
  out = std::move(value);
  return {};
}

// One message's fields: the number, the name used in error paths, and the
// decoding of one occurrence into the message.
template <class M>
struct FieldSpec {
  uint32_t number;
  std::string_view name;
  // Called once per occurrence of the field, so repeated fields append and singular ones overwrite
  // or merge.
  Status (*decode)(Reader& r, WireType wt, M& m);
};

// Only declared; decoding a type that has no specialization does not compile.
template <class M>
struct Schema;  // per message: kName and kFields

// Decodes fields up to `limit`; a nested field that ends past it fails.
template <class M>
Status decode_fields(Reader& r, size_t limit, M& m) {
  // Fields are read straight from the Reader and are not bounded by limit, so a field can run past
  // it; the check after the loop catches that.
  while (r.pos() < limit) {
    uint32_t tag = 0;
    WireType wt{};
    UTIL_TRY(r.key(tag, wt));
    const FieldSpec<M>* spec = nullptr;
    // A linear scan of the table; each table here lists distinct numbers, so at most one entry
    // matches.
    for (const auto& f : Schema<M>::kFields) {
      if (f.number == tag) spec = &f;
    }
    if (spec == nullptr) {
      // A field whose number is not in the schema is passed over by its wire type, and decoding
      // continues.
      UTIL_TRY(r.skip(tag, wt, r.depth));
      continue;
    }
    auto status = spec->decode(r, wt, m);
    if (!status.ok()) {
      DecodeError e = std::move(status).error();
      // Each enclosing level appends its pair as the error unwinds, so the stack runs innermost
      // first: a bad state inside GetQueryStatusResponse.status gives [(QueryStatus, state),
      // (GetQueryStatusResponse, status)].
      e.stack.emplace_back(Schema<M>::kName, spec->name);
      return util::Err{std::move(e)};
    }
  }
  // At the top level the limit is the buffer size, which no read can pass, so this fires only for
  // nested messages whose last field overran their length.
  if (r.pos() != limit) return fail("delimited length exceeded");
  return {};
}

// A message-typed field: merged into `m` (a later occurrence merges into the
// earlier one).
template <class M>
Status read_message(Reader& r, WireType wt, M& m) {
  UTIL_TRY(expect(wt, WireType::LengthDelimited));
  uint64_t len = 0;
  UTIL_TRY(r.varint(len));
  // Checked before recursing, so the nested limit pos + len never exceeds the buffer.
  if (len > r.remaining()) return fail("buffer underflow");
  // Same test as in skip: fails when the depth is already 99.
  if (r.depth + 1 >= kRecursionLimit) return fail("recursion limit reached");
  ++r.depth;
  // Decodes into m directly, so fields set by an earlier occurrence stay unless overwritten; this
  // is how occurrences merge.
  auto status = decode_fields(r, r.pos() + static_cast<size_t>(len), m);
  // The depth is restored after both success and failure, because status is returned only after
  // the decrement.
  --r.depth;
  return status;
}
template <class M>
Status read_optional_message(Reader& r, WireType wt, std::optional<M>& m) {
  // Created only on the first occurrence, so later occurrences merge into the same value.
  if (!m) m.emplace();
  return read_message(r, wt, *m);
}
template <class M>
Status read_repeated_message(Reader& r, WireType wt, std::vector<M>& list) {
  // Each occurrence decodes into a fresh value that is appended only on success.
  M m{};
  UTIL_TRY(read_message(r, wt, m));
  list.push_back(std::move(m));
  return {};
}

// Messages that are checked and dropped.
struct Timestamp {};
struct Namespace {};
struct Metric {};

template <>
struct Schema<Timestamp> {
  static constexpr std::string_view kName = "Timestamp";
  static constexpr FieldSpec<Timestamp> kFields[] = {
      {1, "seconds",
       [](Reader& r, WireType wt, Timestamp&) {
         // Read into a local and discarded; only a failure has any effect.
         int64_t v = 0;
         return read_i64(r, wt, v);
       }},
      {2, "nanos",
       [](Reader& r, WireType wt, Timestamp&) {
         int32_t v = 0;
         return read_i32(r, wt, v);
       }},
  };
};
template <>
struct Schema<Namespace> {
  static constexpr std::string_view kName = "Namespace";
  static constexpr FieldSpec<Namespace> kFields[] = {
      {1, "name",
       [](Reader& r, WireType wt, Namespace&) {
         std::string v;
         return read_string(r, wt, v);
       }},
  };
};
template <>
struct Schema<Metric> {
  static constexpr std::string_view kName = "Metric";
  // Fields 2, 3 and 4 share the name value; their data is discarded either way, and the name only
  // appears in error paths.
  static constexpr FieldSpec<Metric> kFields[] = {
      {1, "key",
       [](Reader& r, WireType wt, Metric&) {
         Namespace n;
         return read_message(r, wt, n);
       }},
      {2, "value",
       [](Reader& r, WireType wt, Metric&) {
         int64_t v = 0;
         return read_i64(r, wt, v);
       }},
      {3, "value",
       [](Reader& r, WireType wt, Metric&) {
         int64_t v = 0;
         return read_i64(r, wt, v);
       }},
      {4, "value",
       [](Reader& r, WireType wt, Metric&) {
         std::vector<uint8_t> v;
         return read_bytes(r, wt, v);
       }},
      {5, "time",
       [](Reader& r, WireType wt, Metric&) {
         Timestamp t;
         return read_message(r, wt, t);
       }},
  };
};
template <>
struct Schema<QueryId> {
  static constexpr std::string_view kName = "QueryId";
  static constexpr FieldSpec<QueryId> kFields[] = {
      {1, "req_id",
       [](Reader& r, WireType wt, QueryId& m) { return read_u64(r, wt, m.req_id); }},
      {2, "vip_id",
       [](Reader& r, WireType wt, QueryId& m) { return read_u64(r, wt, m.vip_id); }},
  };
};
template <>
struct Schema<Offset> {
  static constexpr std::string_view kName = "Offset";
  static constexpr FieldSpec<Offset> kFields[] = {
      {1, "record_batch_id",
       [](Reader& r, WireType wt, Offset& m) {
         return read_u64(r, wt, m.record_batch_id);
       }},
  };
};
template <>
struct Schema<Any> {
  static constexpr std::string_view kName = "Any";
  static constexpr FieldSpec<Any> kFields[] = {
      {1, "type_url",
       [](Reader& r, WireType wt, Any& m) { return read_string(r, wt, m.type_url); }},
      {2, "value",
       [](Reader& r, WireType wt, Any& m) { return read_bytes(r, wt, m.value); }},
  };
};
template <>
struct Schema<Endpoint> {
  static constexpr std::string_view kName = "Endpoint";
  static constexpr FieldSpec<Endpoint> kFields[] = {
      {1, "uri",
       [](Reader& r, WireType wt, Endpoint& m) { return read_string(r, wt, m.uri); }},
  };
};
template <>
struct Schema<Ticket> {
  static constexpr std::string_view kName = "Ticket";
  static constexpr FieldSpec<Ticket> kFields[] = {
      {2, "endpoints",
       [](Reader& r, WireType wt, Ticket& m) {
         // Fields 1 and 3 are not listed, so they are skipped as unknown.
         return read_repeated_message(r, wt, m.endpoints);
       }},
      {4, "ticket_id",
       [](Reader& r, WireType wt, Ticket& m) {
         return read_optional_message(r, wt, m.ticket_id);
       }},
  };
};
template <>
struct Schema<QueryStatus> {
  static constexpr std::string_view kName = "QueryStatus";
  static constexpr FieldSpec<QueryStatus> kFields[] = {
      {1, "query_id",
       [](Reader& r, WireType wt, QueryStatus& m) {
         return read_optional_message(r, wt, m.query_id);
       }},
      {2, "start_time",
       [](Reader& r, WireType wt, QueryStatus&) {
         Timestamp t;
         return read_message(r, wt, t);
       }},
      {3, "metrics",
       [](Reader& r, WireType wt, QueryStatus&) {
         Metric mt;
         return read_message(r, wt, mt);
       }},
      {4, "tickets",
       [](Reader& r, WireType wt, QueryStatus& m) {
         return read_repeated_message(r, wt, m.tickets);
       }},
      {5, "status_code",
       [](Reader& r, WireType wt, QueryStatus& m) {
         // read_optional keeps an absent code apart from a zero one.
         return read_optional(r, wt, m.status_code, read_i32);
       }},
      {6, "description",
       [](Reader& r, WireType wt, QueryStatus& m) {
         return read_optional(r, wt, m.description, read_string);
       }},
      {7, "state",
       [](Reader& r, WireType wt, QueryStatus& m) {
         return read_optional(r, wt, m.state, read_i32);
       }},
  };
};
template <>
struct Schema<StartQueryResponse> {
  static constexpr std::string_view kName = "StartQueryResponse";
  static constexpr FieldSpec<StartQueryResponse> kFields[] = {
      {1, "status",
       [](Reader& r, WireType wt, StartQueryResponse& m) {
         return read_optional_message(r, wt, m.status);
       }},
      {2, "arrow_schema",
       [](Reader& r, WireType wt, StartQueryResponse& m) {
         // read_bytes assigns, so if the field repeats, the last occurrence wins.
         return read_bytes(r, wt, m.arrow_schema);
       }},
      {3, "is_blocking",
       [](Reader& r, WireType wt, StartQueryResponse& m) {
         return read_bool(r, wt, m.is_blocking);
       }},
  };
};
template <>
struct Schema<GetQueryStatusResponse> {
  static constexpr std::string_view kName = "GetQueryStatusResponse";
  static constexpr FieldSpec<GetQueryStatusResponse> kFields[] = {
      {1, "status",
       [](Reader& r, WireType wt, GetQueryStatusResponse& m) {
         return read_optional_message(r, wt, m.status);
       }},
  };
};
template <>
struct Schema<GetDataResponse> {
  static constexpr std::string_view kName = "GetDataResponse";
  static constexpr FieldSpec<GetDataResponse> kFields[] = {
      {1, "next",
       [](Reader& r, WireType wt, GetDataResponse& m) {
         return read_optional_message(r, wt, m.next);
       }},
      {2, "empty_stream",
       [](Reader& r, WireType wt, GetDataResponse& m) {
         // Optional, so false sent on the wire differs from a field that was never sent.
         return read_optional(r, wt, m.empty_stream, read_bool);
       }},
  };
};
template <>
struct Schema<VipRange> {
  static constexpr std::string_view kName = "VipRange";
  static constexpr FieldSpec<VipRange> kFields[] = {
      {1, "base",
       [](Reader& r, WireType wt, VipRange& m) { return read_string(r, wt, m.base); }},
      {2, "count",
       [](Reader& r, WireType wt, VipRange& m) { return read_u32(r, wt, m.count); }},
  };
};
template <>
struct Schema<CnodeVips> {
  static constexpr std::string_view kName = "CnodeVips";
  // A larger varint is cut to its low 32 bits by read_u32.
  static constexpr FieldSpec<CnodeVips> kFields[] = {
      {1, "env_id",
       [](Reader& r, WireType wt, CnodeVips& m) { return read_u32(r, wt, m.env_id); }},
      {2, "vip_ranges",
       [](Reader& r, WireType wt, CnodeVips& m) {
         return read_repeated_message(r, wt, m.vip_ranges);
       }},
  };
};
template <>
struct Schema<GetCapabilitiesResponse> {
  static constexpr std::string_view kName = "GetCapabilitiesResponse";
  static constexpr FieldSpec<GetCapabilitiesResponse> kFields[] = {
      {1, "server_version",
       [](Reader& r, WireType wt, GetCapabilitiesResponse& m) {
         return read_string(r, wt, m.server_version);
       }},
      {2, "supports_session_options",
       [](Reader& r, WireType wt, GetCapabilitiesResponse& m) {
         return read_bool(r, wt, m.supports_session_options);
       }},
      {3, "vips_per_cnode",
       [](Reader& r, WireType wt, GetCapabilitiesResponse& m) {
         return read_repeated_message(r, wt, m.vips_per_cnode);
       }},
  };
};

}  // namespace

// With the stack innermost first, this prints, for example, "failed to decode Protobuf message:
// QueryStatus.state: GetQueryStatusResponse.status: " followed by the description.
std::string DecodeError::to_string() const {
  std::string out = "failed to decode Protobuf message: ";
  for (const auto& [message, field] : stack) {
    out.append(message).append(".").append(field).append(": ");
  }
  return out + description;
}

void debug_fmt(util::DebugWriter& w, const DecodeError& e) {
  w.record("DecodeError")
      .field("description", e.description)
      .field("stack", e.stack)
      .finish();
}

// Each overload forwards to encode_fields, which selects the matching fields overload.
std::vector<uint8_t> encode(const StartQueryRequest& m) { return encode_fields(m); }
std::vector<uint8_t> encode(const GetQueryStatusRequest& m) { return encode_fields(m); }
std::vector<uint8_t> encode(const FinishQueryRequest& m) { return encode_fields(m); }
std::vector<uint8_t> encode(const GetDataRequest& m) { return encode_fields(m); }
std::vector<uint8_t> encode(const FinishDataRequest& m) { return encode_fields(m); }

// The top level is decoded with the limit equal to the buffer size, so an empty buffer yields a
// default-constructed message.
template <class T>
util::Result<T, DecodeError> decode_message(std::span<const uint8_t> bytes) {
  Reader r(bytes);
  T m{};
  UTIL_TRY(decode_fields(r, bytes.size(), m));
  return m;
}

// decode_message is defined only in this file, so these four explicit instantiations are the only
// reply types callers can decode.
template util::Result<StartQueryResponse, DecodeError> decode_message(
    std::span<const uint8_t>);
template util::Result<GetQueryStatusResponse, DecodeError> decode_message(
    std::span<const uint8_t>);
template util::Result<GetDataResponse, DecodeError> decode_message(
    std::span<const uint8_t>);
template util::Result<GetCapabilitiesResponse, DecodeError> decode_message(
    std::span<const uint8_t>);

}  // namespace protocol::protobuf
