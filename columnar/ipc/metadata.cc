/*
 * Converts schemas between the in-memory Schema, Field and DataType model and the IPC flatbuffer
 * Schema table. Reading goes through schema_from_flatbuffer and recursive field_from. Each field
 * is first charged against a util::ApparentSize bound derived from the metadata size, then its
 * children are decoded. type_from then maps the flatbuffer type union to a DataType, and a
 * dictionary encoding wraps that type and records the field's id in DictionaryIds. Writing takes
 * two passes: assign_dictionary_ids numbers the dictionary fields depth-first, then
 * schema_to_flatbuffer emits fields through field_to and type_to, which look those ids up. Reading
 * refuses data that is not little-endian, and writing always declares little-endian.
 */
#include "columnar/ipc/metadata.h"

#include <string>
#include <vector>

#include "util/apparent_size.h"

namespace columnar::ipc {
namespace fb = format;
namespace {

// An absent flatbuffer string reads as empty, so a missing name, key or timezone is not an error.
std::string str(const flatbuffers::String* s) { return s ? s->str() : std::string(); }

MetadataPtr metadata_from(
    const flatbuffers::Vector<flatbuffers::Offset<fb::KeyValue>>* entries) {
  // Absent and empty metadata both give a null MetadataPtr, which metadata_to writes back as an
  // absent vector.
  if (entries == nullptr || entries->size() == 0) return {};
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(entries->size());
  for (const fb::KeyValue* kv : *entries)
    out.emplace_back(str(kv->key()), str(kv->value()));
  return metadata(std::move(out));
}

Result<TimeUnit> time_unit(fb::TimeUnit unit) {
  switch (unit) {
    case fb::TimeUnit::SECOND:
      return TimeUnit::Second;
    case fb::TimeUnit::MILLISECOND:
      return TimeUnit::Milli;
    case fb::TimeUnit::MICROSECOND:
      return TimeUnit::Micro;
    case fb::TimeUnit::NANOSECOND:
      return TimeUnit::Nano;
  }
  return invalid("IPC schema has an unknown time unit");
}

Result<TypePtr> int_type(const fb::Int* t) {
  if (t == nullptr) return int32();  // the default index type of dictionaries
  const bool s = t->is_signed();
  // Only widths 8, 16, 32 and 64 map to a type; a width such as 24 is rejected below.
  switch (t->bit_width()) {
    case 8:
      return s ? int8() : uint8();
    case 16:
      return s ? int16() : uint16();
    case 32:
      return s ? int32() : uint32();
    case 64:
      return s ? int64() : uint64();
  }
  return invalid("IPC schema has an integer of unsupported width " +
                 std::to_string(t->bit_width()));
}

Status expect_children(const std::vector<FieldPtr>& children, size_t n,
                       const char* type) {
  // The count must match exactly: a list with zero or two children is as invalid as a run-end
  // encoded type with one.
  if (children.size() != n) {
    return invalid(std::string("IPC schema: a ") + type + " field needs " +
                   std::to_string(n) + " child field(s), got " +
                   std::to_string(children.size()));
  }
  return {};
}

// Decoding charges every table, vector and string it visits against the schema's
// apparent-size bound (util/apparent_size.h): a field that the flatbuffer
// references a thousand times is decoded a thousand times.
util::Err<Error> over_limit(const util::ApparentSize& size) {
  return invalid("IPC schema refers to more than it holds: " + size.over_limit_text());
}

bool charge_metadata(
    util::ApparentSize& size,
    const flatbuffers::Vector<flatbuffers::Offset<fb::KeyValue>>* entries) {
  // Charging stops at the first item that exceeds the bound; a false return tells the caller to
  // report over_limit.
  if (!size.add_vector(entries)) return false;
  if (entries == nullptr) return true;
  for (const fb::KeyValue* kv : *entries) {
    if (!size.add_table(kv) || !size.add_string(kv->key()) ||
        !size.add_string(kv->value())) {
      return false;
    }
  }
  return true;
}

// Everything one field holds except its children, which are charged as they are
// decoded.
bool charge_field(util::ApparentSize& size, const fb::Field& f) {
  // Each type_as_ accessor yields null when the field holds another type kind, and that null is
  // passed to the charge as it is.
  const fb::Timestamp* timestamp = f.type_as_Timestamp();
  const fb::Union* union_type = f.type_as_Union();
  const fb::DictionaryEncoding* encoding = f.dictionary();
  // The verifier checks the type table only for the types it knows.
  const bool known_type =
      f.type_type() != fb::Type::NONE && f.type_type() <= fb::Type::MAX;
  // The && chain stops at the first charge that fails, so the remaining parts are not charged.
  return size.add_table(&f) && size.add_string(f.name()) &&
         size.add_table(known_type ? f.type() : nullptr) &&
         size.add_string(timestamp ? timestamp->timezone() : nullptr) &&
         size.add_vector(union_type ? union_type->type_ids() : nullptr) &&
         size.add_table(encoding) &&
         size.add_table(encoding ? encoding->index_type() : nullptr) &&
         size.add_vector(f.children()) && charge_metadata(size, f.custom_metadata());
}

Result<FieldPtr> field_from(const fb::Field& f, DictionaryIds& ids,
                            util::ApparentSize& size);

// The value type of a field (for dictionary-encoded fields, the dictionary's type).
Result<TypePtr> type_from(const fb::Field& f, std::vector<FieldPtr> children) {
  using T = fb::Type;
  // The accessors below read the type table, which a corrupt field may lack.
  if (f.type() == nullptr) return invalid("IPC schema has a field without a type");
  // The children arrive already decoded; the cases below only check their count and shape.
  switch (f.type_type()) {
    case T::NONE:
      return invalid("IPC schema has a field without a type");
    case T::Null:
      return null();
    case T::Bool:
      return boolean();
    case T::Int:
      return int_type(f.type_as_Int());
    case T::FloatingPoint:
      // A precision outside the three known values leaves the switch and reaches the error after
      // it.
      switch (f.type_as_FloatingPoint()->precision()) {
        case fb::Precision::HALF:
          return float16();
        case fb::Precision::SINGLE:
          return float32();
        case fb::Precision::DOUBLE:
          return float64();
      }
      return invalid("IPC schema has an unknown floating-point precision");
    case T::Decimal: {
      const fb::Decimal* d = f.type_as_Decimal();
      // The decimal bit width picks the type; precision and scale are passed on without checks
      // here.
      switch (d->bit_width()) {
        case 32:
          return decimal32(d->precision(), d->scale());
        case 64:
          return decimal64(d->precision(), d->scale());
        case 128:
          return decimal128(d->precision(), d->scale());
        case 256:
          return decimal256(d->precision(), d->scale());
      }
      return invalid("IPC schema has a decimal of unsupported width " +
                     std::to_string(d->bit_width()));
    }
    case T::Date:
      switch (f.type_as_Date()->unit()) {
        case fb::DateUnit::DAY:
          return date32();
        case fb::DateUnit::MILLISECOND:
          return date64();
      }
      return invalid("IPC schema has an unknown date unit");
    case T::Time: {
      const fb::Time* t = f.type_as_Time();
      UTIL_ASSIGN_OR_RETURN(TimeUnit unit, time_unit(t->unit()));
      // Second and Milli need 32 bits, Micro and Nano 64; for example, a Time with Micro unit and
      // width 32 is rejected.
      bool small_unit = unit == TimeUnit::Second || unit == TimeUnit::Milli;
      if (t->bit_width() == 32 && small_unit) return time32(unit);
      if (t->bit_width() == 64 && !small_unit) return time64(unit);
      return invalid("IPC schema has a time type whose width does not fit its unit");
    }
    case T::Timestamp: {
      UTIL_ASSIGN_OR_RETURN(TimeUnit unit, time_unit(f.type_as_Timestamp()->unit()));
      // An absent timezone becomes an empty string.
      return timestamp(unit, str(f.type_as_Timestamp()->timezone()));
    }
    case T::Duration: {
      UTIL_ASSIGN_OR_RETURN(TimeUnit unit, time_unit(f.type_as_Duration()->unit()));
      return duration(unit);
    }
    case T::Interval:
      switch (f.type_as_Interval()->unit()) {
        case fb::IntervalUnit::YEAR_MONTH:
          return interval(IntervalUnit::YearMonth);
        case fb::IntervalUnit::DAY_TIME:
          return interval(IntervalUnit::DayTime);
        case fb::IntervalUnit::MONTH_DAY_NANO:
          return interval(IntervalUnit::MonthDayNano);
      }
      return invalid("IPC schema has an unknown interval unit");
    case T::Binary:
      return binary();
    case T::Utf8:
      return utf8();
    case T::LargeBinary:
      return large_binary();
    case T::LargeUtf8:
      return large_utf8();
    case T::BinaryView:
      return binary_view();
    case T::Utf8View:
      return utf8_view();
    case T::FixedSizeBinary: {
      int32_t width = f.type_as_FixedSizeBinary()->byte_width();
      // A negative width is rejected here, while a width of zero is accepted.
      if (width < 0) return invalid("IPC schema has a negative fixed-size binary width");
      return fixed_size_binary(width);
    }
    case T::List:
      UTIL_TRY(expect_children(children, 1, "list"));
      return list(children[0]);
    case T::LargeList:
      UTIL_TRY(expect_children(children, 1, "large list"));
      return large_list(children[0]);
    case T::ListView:
      UTIL_TRY(expect_children(children, 1, "list view"));
      return list_view(children[0]);
    case T::LargeListView:
      UTIL_TRY(expect_children(children, 1, "large list view"));
      return large_list_view(children[0]);
    case T::FixedSizeList: {
      UTIL_TRY(expect_children(children, 1, "fixed-size list"));
      int32_t size = f.type_as_FixedSizeList()->list_size();
      if (size < 0) return invalid("IPC schema has a negative fixed-size list size");
      return fixed_size_list(children[0], size);
    }
    // A struct takes any number of children, including none.
    case T::Struct_:
      return struct_(std::move(children));
    case T::Map: {
      UTIL_TRY(expect_children(children, 1, "map"));
      const DataType& entries = *children[0]->type();
      // Only the shape of the single child is checked (a struct of two fields), not its field
      // names.
      if (entries.id() != TypeId::Struct || entries.num_children() != 2) {
        return invalid("IPC schema: a map's entries must be a struct of key and value");
      }
      return map_of_entries(children[0], f.type_as_Map()->keys_sorted());
    }
    case T::Union: {
      const fb::Union* u = f.type_as_Union();
      std::vector<int8_t> codes;
      // With explicit type ids there must be one per child, each in 0..127 so it fits int8; ids
      // [0,5] for two children give codes {0,5}.
      if (u->type_ids() != nullptr) {
        if (u->type_ids()->size() != children.size()) {
          return invalid("IPC schema: a union needs one type id per child");
        }
        for (int32_t code : *u->type_ids()) {
          if (code < 0 || code > 127)
            return invalid("IPC schema has a union type id out of range");
          codes.push_back(static_cast<int8_t>(code));
        }
      } else if (children.size() > 128) {
        return invalid("IPC schema has a union with more than 128 children");
      }
      switch (u->mode()) {
        case fb::UnionMode::Sparse:
          return sparse_union(std::move(children), std::move(codes));
        case fb::UnionMode::Dense:
          return dense_union(std::move(children), std::move(codes));
      }
      return invalid("IPC schema has an unknown union mode");
    }
    case T::RunEndEncoded:
      UTIL_TRY(expect_children(children, 2, "run-end encoded"));
      // Only the types of the two children are passed on; their names and nullability are not
      // kept.
      return run_end_encoded(children[0]->type(), children[1]->type());
  }
  // This is reached for tag values past the last case of the switch.
  return invalid("IPC schema has a field of unknown type");
}

Result<FieldPtr> field_from(const fb::Field& f, DictionaryIds& ids,
                            util::ApparentSize& size) {
  // The field is charged before its children are visited, so repeated references to one subtree
  // exhaust the bound on their way down.
  if (!charge_field(size, f)) return over_limit(size);
  std::vector<FieldPtr> children;
  if (f.children() != nullptr) {
    children.reserve(f.children()->size());
    for (const fb::Field* child : *f.children()) {
      UTIL_ASSIGN_OR_RETURN(FieldPtr c, field_from(*child, ids, size));
      children.push_back(std::move(c));
    }
  }
  // The type is built after the children because list, map, union and run-end types take them as
  // arguments.
  UTIL_ASSIGN_OR_RETURN(TypePtr type, type_from(f, std::move(children)));
  const fb::DictionaryEncoding* encoding = f.dictionary();
  if (encoding != nullptr) {
    UTIL_ASSIGN_OR_RETURN(TypePtr index, int_type(encoding->index_type()));
    // type_from gives the value type; the encoding wraps it with an index type from int_type,
    // where an absent index table means int32.
    type = dictionary(std::move(index), std::move(type), encoding->is_ordered());
  }
  FieldPtr out = field(str(f.name()), std::move(type), f.nullable(),
                       metadata_from(f.custom_metadata()));
  if (encoding != nullptr) {
    // Each id may name only one field; a second field with the same id fails the whole schema.
    if (!ids.field_of_id.emplace(encoding->id(), out).second) {
      return invalid("IPC schema uses dictionary id " + std::to_string(encoding->id()) +
                     " for two fields");
    }
    // This emplace cannot collide, since `out` is a Field created just above.
    ids.id_of_field.emplace(out.get(), encoding->id());
  }
  return out;
}

// --- Writing ---------------------------------------------------------------------

using Builder = flatbuffers::FlatBufferBuilder;

fb::TimeUnit to_fb(TimeUnit unit) {
  switch (unit) {
    case TimeUnit::Second:
      return fb::TimeUnit::SECOND;
    case TimeUnit::Milli:
      return fb::TimeUnit::MILLISECOND;
    case TimeUnit::Micro:
      return fb::TimeUnit::MICROSECOND;
    case TimeUnit::Nano:
      return fb::TimeUnit::NANOSECOND;
  }
  // Reached only for a value outside the four units.
  return fb::TimeUnit::SECOND;
}

flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<fb::KeyValue>>> metadata_to(
    Builder& fbb, const MetadataPtr& metadata) {
  // Null or empty metadata is written as offset 0, which leaves the field's vector absent.
  if (!metadata || metadata->empty()) return 0;
  std::vector<flatbuffers::Offset<fb::KeyValue>> entries;
  for (const auto& [key, value] : metadata->entries) {
    entries.push_back(fb::CreateKeyValueDirect(fbb, key.c_str(), value.c_str()));
  }
  return fbb.CreateVector(entries);
}

struct EncodedType {
  fb::Type type;
  flatbuffers::Offset<void> table;
};

Result<EncodedType> type_to(Builder& fbb, const DataType& t) {
  using T = fb::Type;
  // `made` pairs the union tag with the table offset, erased to Offset<void> as CreateField takes
  // it.
  auto made = [](T type, auto table) { return EncodedType{type, table.Union()}; };
  switch (t.id()) {
    case TypeId::Null:
      return made(T::Null, fb::CreateNull(fbb));
    case TypeId::Bool:
      return made(T::Bool, fb::CreateBool(fbb));
    case TypeId::Int8:
    case TypeId::Int16:
    case TypeId::Int32:
    case TypeId::Int64:
    case TypeId::UInt8:
    case TypeId::UInt16:
    case TypeId::UInt32:
    case TypeId::UInt64:
      return made(T::Int, fb::CreateInt(fbb, t.bit_width(), t.is_signed_integer()));
    case TypeId::Float16:
      return made(T::FloatingPoint, fb::CreateFloatingPoint(fbb, fb::Precision::HALF));
    case TypeId::Float32:
      return made(T::FloatingPoint, fb::CreateFloatingPoint(fbb, fb::Precision::SINGLE));
    case TypeId::Float64:
      return made(T::FloatingPoint, fb::CreateFloatingPoint(fbb, fb::Precision::DOUBLE));
    case TypeId::Decimal32:
    case TypeId::Decimal64:
    case TypeId::Decimal128:
    case TypeId::Decimal256:
      return made(T::Decimal,
                  fb::CreateDecimal(fbb, t.precision(), t.scale(), t.bit_width()));
    case TypeId::Date32:
      return made(T::Date, fb::CreateDate(fbb, fb::DateUnit::DAY));
    case TypeId::Date64:
      return made(T::Date, fb::CreateDate(fbb, fb::DateUnit::MILLISECOND));
    case TypeId::Time32:
    case TypeId::Time64:
      return made(T::Time, fb::CreateTime(fbb, to_fb(t.unit()), t.bit_width()));
    case TypeId::Timestamp: {
      // An empty timezone is written as an absent string, which reading turns back into "".
      auto tz = t.timezone().empty() ? 0 : fbb.CreateString(t.timezone());
      return made(T::Timestamp, fb::CreateTimestamp(fbb, to_fb(t.unit()), tz));
    }
    case TypeId::Duration:
      return made(T::Duration, fb::CreateDuration(fbb, to_fb(t.unit())));
    case TypeId::Interval: {
      // Any unit other than YearMonth and DayTime is written as MONTH_DAY_NANO.
      fb::IntervalUnit unit =
          t.interval_unit() == IntervalUnit::YearMonth ? fb::IntervalUnit::YEAR_MONTH
          : t.interval_unit() == IntervalUnit::DayTime ? fb::IntervalUnit::DAY_TIME
                                                       : fb::IntervalUnit::MONTH_DAY_NANO;
      return made(T::Interval, fb::CreateInterval(fbb, unit));
    }
    case TypeId::Binary:
      return made(T::Binary, fb::CreateBinary(fbb));
    case TypeId::Utf8:
      return made(T::Utf8, fb::CreateUtf8(fbb));
    case TypeId::LargeBinary:
      return made(T::LargeBinary, fb::CreateLargeBinary(fbb));
    case TypeId::LargeUtf8:
      return made(T::LargeUtf8, fb::CreateLargeUtf8(fbb));
    case TypeId::BinaryView:
      return made(T::BinaryView, fb::CreateBinaryView(fbb));
    case TypeId::Utf8View:
      return made(T::Utf8View, fb::CreateUtf8View(fbb));
    case TypeId::FixedSizeBinary:
      return made(T::FixedSizeBinary, fb::CreateFixedSizeBinary(fbb, t.byte_width()));
    case TypeId::List:
      return made(T::List, fb::CreateList(fbb));
    case TypeId::LargeList:
      return made(T::LargeList, fb::CreateLargeList(fbb));
    case TypeId::ListView:
      return made(T::ListView, fb::CreateListView(fbb));
    case TypeId::LargeListView:
      return made(T::LargeListView, fb::CreateLargeListView(fbb));
    case TypeId::FixedSizeList:
      return made(T::FixedSizeList, fb::CreateFixedSizeList(fbb, t.list_size()));
    case TypeId::Struct:
      return made(T::Struct_, fb::CreateStruct_(fbb));
    case TypeId::Map:
      return made(T::Map, fb::CreateMap(fbb, t.keys_sorted()));
    case TypeId::SparseUnion:
    case TypeId::DenseUnion: {
      // The codes are widened to int32 as the flatbuffer stores them; reading narrows them back
      // after its 0..127 check.
      std::vector<int32_t> codes(t.type_codes().begin(), t.type_codes().end());
      auto mode =
          t.id() == TypeId::DenseUnion ? fb::UnionMode::Dense : fb::UnionMode::Sparse;
      return made(T::Union, fb::CreateUnion(fbb, mode, fbb.CreateVector(codes)));
    }
    case TypeId::RunEndEncoded:
      return made(T::RunEndEncoded, fb::CreateRunEndEncoded(fbb));
    // type_to never writes a dictionary itself: field_to passes it the value type and writes the
    // encoding separately, so a Dictionary here ends in the error below.
    case TypeId::Dictionary:
      break;
  }
  return invalid("cannot write type " + t.to_string() + " to an IPC schema");
}

void assign_ids(const FieldPtr& f, DictionaryIds& ids) {
  const DataType* type = f->type().get();
  if (type->id() == TypeId::Dictionary) {
    // The next id is the number already assigned, giving 0, 1, 2 in depth-first order; for a
    // top-level dictionary field `a` and one `b` inside a struct, `a` gets 0 and `b` gets 1.
    int64_t id = static_cast<int64_t>(ids.field_of_id.size());
    ids.field_of_id.emplace(id, f);
    ids.id_of_field.emplace(f.get(), id);
    // The walk then goes through the dictionary's value type, so dictionaries nested in its values
    // get later ids.
    type = type->value_type().get();
  }
  for (const FieldPtr& child : type->children()) assign_ids(child, ids);
}

Result<flatbuffers::Offset<fb::Field>> field_to(Builder& fbb, const FieldPtr& f,
                                                const DictionaryIds& ids) {
  const DataType* type = f->type().get();
  flatbuffers::Offset<fb::DictionaryEncoding> encoding = 0;
  if (type->id() == TypeId::Dictionary) {
    // A negative id means the field was not numbered by the same DictionaryIds.
    const int64_t id = ids.find(*f);
    if (id < 0) return invalid("no dictionary id for field " + f->name());
    const DataType& index = *type->index_type();
    if (!index.is_integer())
      return invalid("a dictionary's index type must be an integer");
    // The index type is written as an Int table of the same width and signedness.
    auto index_fb = fb::CreateInt(fbb, index.bit_width(), index.is_signed_integer());
    encoding = fb::CreateDictionaryEncoding(fbb, id, index_fb, type->ordered());
    type = type->value_type().get();
    // Only one level of dictionary is unwrapped; a dictionary whose values are themselves a
    // dictionary is refused.
    if (type->id() == TypeId::Dictionary) {
      return fail(Error::Code::NotImplemented,
                  "a dictionary of dictionaries cannot be written");
    }
  }
  // Flatbuffer objects must be finished before the table that refers to them, so the children,
  // name, children vector and metadata are all built before CreateField.
  std::vector<flatbuffers::Offset<fb::Field>> children;
  for (const FieldPtr& child : type->children()) {
    UTIL_ASSIGN_OR_RETURN(auto c, field_to(fbb, child, ids));
    children.push_back(c);
  }
  // Run-end encoded types keep their two children in the type itself.
  UTIL_ASSIGN_OR_RETURN(EncodedType encoded, type_to(fbb, *type));
  auto name = fbb.CreateString(f->name());
  auto children_fb = fbb.CreateVector(children);
  auto metadata_fb = metadata_to(fbb, f->metadata());
  return fb::CreateField(fbb, name, f->nullable(), encoded.type, encoded.table, encoding,
                         children_fb, metadata_fb);
}

}  // namespace

Result<SchemaPtr> schema_from_flatbuffer(const format::Schema& s, size_t metadata_size,
                                         DictionaryIds& ids) {
  // Reading supports only little-endian data, matching what writing always declares.
  if (s.endianness() != fb::Endianness::Little) {
    return fail(Error::Code::NotImplemented, "big-endian IPC data is not supported");
  }
  // The charging bound is derived from the byte size of the metadata the schema came from.
  util::ApparentSize size(metadata_size);
  // The schema table and its top-level vectors are charged before any field is decoded.
  if (!size.add_table(&s) || !size.add_vector(s.fields()) ||
      !size.add_vector(s.features()) || !charge_metadata(size, s.custom_metadata())) {
    return over_limit(size);
  }
  std::vector<FieldPtr> fields;
  if (s.fields() != nullptr) {
    fields.reserve(s.fields()->size());
    for (const fb::Field* f : *s.fields()) {
      UTIL_ASSIGN_OR_RETURN(FieldPtr out, field_from(*f, ids, size));
      fields.push_back(std::move(out));
    }
  }
  // Fields keep the order in which they appear in the flatbuffer.
  return schema(std::move(fields), metadata_from(s.custom_metadata()));
}

DictionaryIds assign_dictionary_ids(const Schema& schema) {
  // Each call starts from an empty DictionaryIds, so numbering begins at 0.
  DictionaryIds ids;
  for (const FieldPtr& f : schema.fields()) assign_ids(f, ids);
  return ids;
}

Result<flatbuffers::Offset<format::Schema>> schema_to_flatbuffer(
    Builder& fbb, const Schema& schema, const DictionaryIds& ids) {
  std::vector<flatbuffers::Offset<fb::Field>> fields;
  for (const FieldPtr& f : schema.fields()) {
    UTIL_ASSIGN_OR_RETURN(auto out, field_to(fbb, f, ids));
    fields.push_back(out);
  }
  auto fields_fb = fbb.CreateVector(fields);
  auto metadata_fb = metadata_to(fbb, schema.metadata());
  // The features vector is not written.
  return fb::CreateSchema(fbb, fb::Endianness::Little, fields_fb, metadata_fb);
}

}  // namespace columnar::ipc
