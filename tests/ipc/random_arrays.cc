/*
 * Builds deterministic pseudo-random columnar arrays of any type by recursing through nested
 * types, with every draw taken from one caller-owned mt19937_64, so the same seed, schema and
 * length give the same batch. random_array dispatches on the type id. Variable-width types get
 * offsets from per-row sizes, and lists and maps draw sizes first, then build a child whose length
 * is their sum. Structs and unions recurse per child, dictionaries get five values plus random
 * indices, and every other type falls through to raw random bytes sized by bit width. The order of
 * draws is part of the output: reordering any step changes every later value for a given seed.
 */
#include "tests/ipc/random_arrays.h"

#include <cstring>
#include <string>

namespace ipc_test {
namespace {

using namespace columnar;

// Uses one draw per byte and keeps only its low byte.
BufferPtr random_bytes(int64_t n, std::mt19937_64& rng) {
  auto buffer = Buffer::allocate(n).value();
  for (int64_t i = 0; i < n; ++i) buffer->mutable_data()[i] = static_cast<uint8_t>(rng());
  return buffer;
}

// A validity bitmap with roughly one null in four, or null when not nullable.
BufferPtr random_validity(int64_t length, std::mt19937_64& rng, bool nullable) {
  // Makes no draws when there is nothing to fill, so a field's nullability shifts the sequence
  // seen by every later array.
  if (!nullable || length == 0) return nullptr;
  auto bits = Buffer::allocate(bitmap::bytes_for_bits(length)).value();
  // A bit is set, meaning valid, when the draw is not divisible by four, so about three rows in
  // four are valid.
  for (int64_t i = 0; i < length; ++i)
    bitmap::set_bit_to(bits->mutable_data(), i, rng() % 4 != 0);
  return bits;
}

// Turns per-row sizes into sizes.size()+1 running offsets of width O starting at zero; sizes
// {2,0,3} give 0,2,2,5, and the last offset is the total data length.
template <class O>
BufferPtr offsets_of(const std::vector<int64_t>& sizes) {
  auto buffer =
      Buffer::allocate(static_cast<int64_t>((sizes.size() + 1) * sizeof(O))).value();
  O* out = reinterpret_cast<O*>(buffer->mutable_data());
  out[0] = 0;
  for (size_t i = 0; i < sizes.size(); ++i)
    out[i + 1] = static_cast<O>(out[i] + sizes[i]);
  return buffer;
}

// Each size is uniform over [0, max] with one draw per row; max 3 gives sizes 0 to 3.
std::vector<int64_t> random_sizes(int64_t length, int64_t max, std::mt19937_64& rng) {
  std::vector<int64_t> sizes(static_cast<size_t>(length));
  for (auto& s : sizes) s = static_cast<int64_t>(rng() % static_cast<uint64_t>(max + 1));
  return sizes;
}

// Sum of the sizes, used as the child length of list-like arrays so that the last offset matches
// it.
int64_t total(const std::vector<int64_t>& sizes) {
  int64_t t = 0;
  for (int64_t s : sizes) t += s;
  return t;
}

// Text pieces that exercise multi-byte UTF-8 and JSON escaping.
std::string random_text(std::mt19937_64& rng) {
  static const char* kPieces[] = {"a",  "Z",  "é", "✓",    "\"",
                                  "\\", "\n", " ", "\x01", "数"};
  std::string s;
  // The piece count is 0 to 4, so empty strings occur; each piece costs one draw.
  for (int64_t n = static_cast<int64_t>(rng() % 5); n > 0; --n) s += kPieces[rng() % 10];
  return s;
}

template <class O>
ArrayDataPtr random_binary(const TypePtr& type, int64_t length, std::mt19937_64& rng,
                           bool nullable) {
  // Text types are built from whole characters, so they stay valid UTF-8; binary values are 0 to 5
  // arbitrary bytes.
  const bool text = type->id() == TypeId::Utf8 || type->id() == TypeId::LargeUtf8;
  std::string data;
  std::vector<int64_t> sizes;
  for (int64_t i = 0; i < length; ++i) {
    // For binary, the string only fixes the length here; the loop below overwrites each byte with
    // a draw.
    std::string value = text ? random_text(rng) : std::string(rng() % 6, '\0');
    if (!text) {
      for (auto& c : value) c = static_cast<char>(rng());
    }
    sizes.push_back(static_cast<int64_t>(value.size()));
    data += value;
  }
  // Buffers are in the order validity, offsets, data; validity is drawn after all values.
  return ArrayData::make(type, length,
                         {random_validity(length, rng, nullable), offsets_of<O>(sizes),
                          Buffer::copy_of(std::string_view(data)).value()});
}

}  // namespace

ArrayDataPtr random_array(const TypePtr& type, int64_t length, std::mt19937_64& rng,
                          bool nullable) {
  const DataType& t = *type;
  switch (t.id()) {
    case TypeId::Null:
      // The fourth argument is the null count, so every row of a Null array is null and it has no
      // buffers.
      return ArrayData::make(type, length, {}, length);
    case TypeId::Binary:
    case TypeId::Utf8:
      return random_binary<int32_t>(type, length, rng, nullable);
    case TypeId::LargeBinary:
    case TypeId::LargeUtf8:
      return random_binary<int64_t>(type, length, rng, nullable);
    case TypeId::List:
    case TypeId::LargeList:
    case TypeId::Map: {
      // Sizes {1,3,0} give a child of length 4 and offsets 0,1,4,4; Map shares List's 32-bit
      // offsets, and only LargeList gets 64-bit ones.
      auto sizes = random_sizes(length, 3, rng);
      auto child =
          random_array(t.child(0)->type(), total(sizes), rng, t.child(0)->nullable());
      auto offsets = t.id() == TypeId::LargeList ? offsets_of<int64_t>(sizes)
                                                 : offsets_of<int32_t>(sizes);
      // Validity is drawn independently of the sizes, so a null row may still span child entries.
      return ArrayData::make(type, length,
                             {random_validity(length, rng, nullable), offsets},
                             kUnknownNullCount, 0, {child});
    }
    case TypeId::FixedSizeList: {
      // The child holds list_size values per row, e.g. 40 rows of a size-3 list need 120 child
      // values.
      auto child = random_array(t.child(0)->type(), length * t.list_size(), rng,
                                t.child(0)->nullable());
      return ArrayData::make(type, length, {random_validity(length, rng, nullable)},
                             kUnknownNullCount, 0, {child});
    }
    case TypeId::Struct: {
      std::vector<ArrayDataPtr> children;
      for (const FieldPtr& f : t.children()) {
        children.push_back(random_array(f->type(), length, rng, f->nullable()));
      }
      return ArrayData::make(type, length, {random_validity(length, rng, nullable)},
                             kUnknownNullCount, 0, children);
    }
    // Each row picks a child uniformly and stores that child's type code, not its index, then
    // records how many rows already chose it. With codes {3,9,4} and picks 0,2,0, ids are 3,4,3,
    // offsets 0,0,1 and counts {2,0,1}.
    case TypeId::SparseUnion:
    case TypeId::DenseUnion: {
      const auto& codes = t.type_codes();
      auto ids = Buffer::allocate(length).value();
      std::vector<int64_t> counts(codes.size(), 0);
      // Four bytes per row for int32 offsets, filled for both union modes even though only dense
      // keeps them.
      auto offsets = Buffer::allocate(length * 4).value();
      for (int64_t i = 0; i < length; ++i) {
        size_t c = rng() % codes.size();
        ids->mutable_data()[i] = static_cast<uint8_t>(codes[c]);
        reinterpret_cast<int32_t*>(offsets->mutable_data())[i] =
            static_cast<int32_t>(counts[c]++);
      }
      const bool dense = t.id() == TypeId::DenseUnion;
      std::vector<ArrayDataPtr> children;
      for (size_t c = 0; c < codes.size(); ++c) {
        // Child c is matched to codes[c] by position.
        const FieldPtr& f = t.child(static_cast<int>(c));
        children.push_back(
            random_array(f->type(), dense ? counts[c] : length, rng, f->nullable()));
      }
      std::vector<BufferPtr> buffers{ids};
      if (dense) buffers.push_back(offsets);
      // Unions get no validity bitmap and a null count of zero.
      return ArrayData::make(type, length, buffers, 0, 0, children);
    }
    case TypeId::Dictionary: {
      const int64_t size = 5;
      // Five non-null dictionary values, so every index drawn below (0 to 4) points at a real
      // value.
      auto values = random_array(t.value_type(), size, rng, false);
      // Bytes per index, e.g. 4 for int32 and 1 for int8.
      const int width = t.index_type()->bit_width() / 8;
      auto indices = Buffer::allocate(length * width).value();
      for (int64_t i = 0; i < length; ++i) {
        int64_t index = static_cast<int64_t>(rng() % size);
        // Copies the low-addressed width bytes of the int64, which on a little-endian host hold
        // the index itself; values below 5 fit any width.
        std::memcpy(indices->mutable_data() + i * width, &index,
                    static_cast<size_t>(width));
      }
      // The dictionary goes in the last argument rather than as a child.
      return ArrayData::make(type, length,
                             {random_validity(length, rng, nullable), indices},
                             kUnknownNullCount, 0, {}, values);
    }
    default:
      break;
  }
  const int64_t bits = t.bit_width();
  // Bool values are a bitmap, sized by bytes_for_bits so rows past a byte boundary still have
  // storage; other types use bit width, e.g. 40 int32 rows take 160 bytes.
  BufferPtr values = t.id() == TypeId::Bool
                         ? random_bytes(bitmap::bytes_for_bits(length), rng)
                         : random_bytes(length * bits / 8, rng);
  return ArrayData::make(type, length, {random_validity(length, rng, nullable), values});
}

// Columns are generated in field order from one generator, so changing an earlier field changes
// the data of every later column.
RecordBatch random_batch(const SchemaPtr& schema, int64_t length, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<ArrayDataPtr> columns;
  for (const FieldPtr& f : schema->fields()) {
    columns.push_back(random_array(f->type(), length, rng, f->nullable()));
  }
  return RecordBatch::make(schema, columns, length).value();
}

SchemaPtr every_type_schema() {
  auto item = [](TypePtr t) { return field("item", std::move(t)); };
  // The struct, with its non-nullable label, is reused both as a column and as a list element.
  auto shape = struct_({field("x", int32()), field("label", utf8(), false)});
  // A few fields, such as i32, are non-nullable, so their arrays carry no validity bitmap.
  std::vector<FieldPtr> fields = {
      field("null", null()),
      field("bool", boolean()),
      field("i8", int8()),
      field("i16", int16()),
      field("i32", int32(), false),
      field("i64", int64()),
      field("u8", uint8()),
      field("u16", uint16()),
      field("u32", uint32()),
      field("u64", uint64()),
      field("f16", float16()),
      field("f32", float32()),
      field("f64", float64()),
      field("d128", decimal128(38, 4)),
      field("d256", decimal256(70, 10)),
      field("date32", date32()),
      field("date64", date64()),
      field("time32", time32(TimeUnit::Milli)),
      field("time64", time64(TimeUnit::Nano)),
      field("ts", timestamp(TimeUnit::Micro)),
      field("ts_tz", timestamp(TimeUnit::Nano, "Europe/Paris")),
      field("dur", duration(TimeUnit::Second)),
      field("iv_ym", interval(IntervalUnit::YearMonth)),
      field("iv_dt", interval(IntervalUnit::DayTime)),
      field("iv_mdn", interval(IntervalUnit::MonthDayNano)),
      field("utf8", utf8()),
      field("large_utf8", large_utf8()),
      field("binary", binary()),
      field("large_binary", large_binary()),
      field("fsb", fixed_size_binary(5)),
      field("list", list(item(int16()))),
      field("large_list", large_list(item(utf8()))),
      field("fixed_list", fixed_size_list(item(boolean()), 3)),
      field("struct", shape),
      field("list_of_struct", list(item(shape))),
      field("map", map(utf8(), int64())),
      field("dense", dense_union({field("i", int32()), field("s", utf8()),
                                  field("l", list(int8()))},
                                 {3, 9, 4})),
      field("sparse", sparse_union({field("b", boolean()), field("f", float64())})),
      field("dict", dictionary(int32(), utf8())),
      field("dict8", dictionary(int8(), large_utf8())),
      field("list_of_dict", list(item(dictionary(int16(), utf8())))),
  };
  return schema(fields, metadata({{"origin", "random"}}));
}

}  // namespace ipc_test
