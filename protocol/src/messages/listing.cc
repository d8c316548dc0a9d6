/*
 * Decodes the page bodies of the three listing kinds and formats their entries for debug output.
 * Schema and table pages are flatbuffers whose entries' names are copied out. Column pages are
 * Arrow schema messages whose fields are returned. Only the schema kind adds a request header, and
 * it does so only when a name prefix is set.
 */
#include "protocol/src/messages/listing.h"

#include "protocol/src/arrow.h"
#include "protocol/src/flatbuf.h"

namespace protocol::messages::listing {
namespace {

// The names of a verified vector of listing entries; `missing_name` is the field
// name reported for an entry without a name.
error::Result<std::vector<std::string>> entry_names(
    const flatbuffers::Vector<flatbuffers::Offset<fbs::listing::ListingEntry>>& entries,
    std::string_view missing_name) {
  // The first entry without a name fails the whole page, and names gathered so far are discarded.
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (const auto* entry : entries) {
    if (entry == nullptr || entry->name() == nullptr) {
      return util::Err{flatbuf::missing_field_error(missing_name)};
    }
    names.push_back(flatbuf::text(*entry->name()));
  }
  return names;
}

}  // namespace

void Schema::add_headers(http::Headers& headers) const {
  // An absent prefix sends no header at all, while an empty string is sent as an empty value.
  if (name_prefix) headers.emplace(http::Header::NamePrefix, *name_prefix);
}

error::Result<std::vector<std::string>> Schema::deserialize_entries(
    std::span<const uint8_t> body) {
  // The body must parse as a SchemaListing root, and a page without the `schemas` vector is an
  // error, not an empty list.
  UTIL_ASSIGN_OR_RETURN(auto root, flatbuf::root<fbs::listing::SchemaListing>(body));
  if (root->schemas() == nullptr)
    return util::Err{flatbuf::missing_field_error("schemas")};
  return entry_names(*root->schemas(), "schemas.name");
}

error::Result<std::vector<std::string>> Table::deserialize_entries(
    std::span<const uint8_t> body) {
  UTIL_ASSIGN_OR_RETURN(auto root, flatbuf::root<fbs::listing::TableListing>(body));
  // The missing-field names reported here are "Tables" and "TableName", which differ from the
  // schema kind's.
  if (root->tables() == nullptr) return util::Err{flatbuf::missing_field_error("Tables")};
  return entry_names(*root->tables(), "TableName");
}

error::Result<std::vector<columnar::FieldPtr>> Column::deserialize_entries(
    std::span<const uint8_t> body) {
  // The whole body is one schema message. A parse failure is wrapped as an invalid-schema error,
  // and the fields are returned in schema order.
  auto schema = arrow::read_schema_message(body);
  if (!schema.ok())
    return util::Err{arrow::invalid_schema_error(std::move(schema).error())};
  return (*schema)->fields();
}

void debug_entries(util::DebugWriter& w, const std::vector<std::string>& entries) {
  w.value(entries);
}

void debug_entries(util::DebugWriter& w, const std::vector<columnar::FieldPtr>& entries) {
  // Each field prints its name, its type rendered through to_string, and whether it is nullable.
  auto list = w.list();
  for (const auto& field : entries) {
    list.entry(util::DebugWith{[&field](util::DebugWriter& out) {
      out.record("Field")
          .field("name", field->name())
          .field("data_type", util::DebugRaw{field->type()->to_string()})
          .field("nullable", field->nullable())
          .finish();
    }});
  }
  list.finish();
}

}  // namespace protocol::messages::listing
