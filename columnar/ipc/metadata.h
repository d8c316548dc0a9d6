// Conversion between schemas and their flatbuffer form in the IPC schema message.
#pragma once

#include <cstdint>
#include <map>
#include <unordered_map>

#include "columnar/ipc/format.h"
#include "columnar/status.h"
#include "columnar/type.h"

namespace columnar::ipc {

// The dictionary ids of a schema's dictionary-encoded fields. IPC names each
// dictionary by an id carried in the schema; the record batches and dictionary
// batches refer to it. Fields are keyed by identity: they come from the one
// schema that the reader decoded or the writer was opened with.
struct DictionaryIds {
  std::unordered_map<const Field*, int64_t> id_of_field;
  std::map<int64_t, FieldPtr> field_of_id;

  // The id of a dictionary-encoded field, or -1.
  int64_t find(const Field& field) const {
    auto it = id_of_field.find(&field);
    return it == id_of_field.end() ? -1 : it->second;
  }
};

// Decodes a verified flatbuffer Schema and collects its dictionary ids. Fails
// when decoding would visit more than a few times `metadata_size`, the length of
// the flatbuffer that holds the schema (see util/apparent_size.h).
Result<SchemaPtr> schema_from_flatbuffer(const format::Schema& schema,
                                         size_t metadata_size, DictionaryIds& ids);

// Gives the dictionary-encoded fields of `schema` the ids 0, 1, 2, ... in
// depth-first order (a dictionary's value fields after the dictionary's own).
DictionaryIds assign_dictionary_ids(const Schema& schema);

// Encodes `schema` with the dictionary ids of `ids`.
Result<flatbuffers::Offset<format::Schema>> schema_to_flatbuffer(
    flatbuffers::FlatBufferBuilder& fbb, const Schema& schema, const DictionaryIds& ids);

}  // namespace columnar::ipc
