// The connection's catalog calls: GetInfo, GetObjects, GetTableSchema and
// GetTableTypes. The driver knows one catalog, "verodo", and one table type,
// "table"; schemas are the server's bucket paths ("bucket/schema"). GetObjects
// walks catalog, schemas, tables and columns as deep as the host asks, with an
// exact-name filter on the schema and LIKE filters on table and column names.
// Every server call runs inside the connection's single-use-transaction wrapper.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capi/objects.h"
#include "columnar/type.h"
#include "protocol/src/lib.h"
#include "src/adbc/error.h"
#include "src/adbc/object_builders.h"
#include "src/client/zerv/client.h"

namespace adbc::connection {
class ZervConnection;
}

namespace adbc::metadata {

inline constexpr std::string_view kTableType = "table";

// ---- the ADBC calls ----

// One batch in the standard GetInfo layout; the driver reports no info values.
capi::Result<capi::OwnedStream> get_info(const connection::ZervConnection& connection,
                                         std::optional<std::vector<uint32_t>> codes);
capi::Result<capi::OwnedStream> get_objects(connection::ZervConnection& connection,
                                            capi::GetObjectsRequest request);
capi::Result<capi::OwnedSchema> get_table_schema(connection::ZervConnection& connection,
                                                 std::optional<std::string> catalog,
                                                 std::optional<std::string> db_schema,
                                                 std::string table_name);
capi::Result<capi::OwnedStream> get_table_types(
    const connection::ZervConnection& connection);

// ---- the steps of GetObjects, within one transaction ----

// The one catalog record, as deep as `request.depth`.
adbc::error::Result<object_builders::Catalog> get_catalog(
    const client::zerv::Client& client, protocol::TxId txid,
    const capi::GetObjectsRequest& request,
    const std::optional<std::string>& default_bucket);
// The schema names the db_schema filter selects (or the default bucket's schemas).
adbc::error::Result<std::vector<std::string>> get_db_schemas(
    const client::zerv::Client& client, protocol::TxId txid,
    const std::optional<std::string>& db_schema,
    const std::optional<std::string>& default_bucket);
adbc::error::Result<std::vector<object_builders::Table>> get_tables(
    const client::zerv::Client& client, protocol::TxId txid, capi::ObjectDepth depth,
    const std::string& schema_name, const std::optional<std::string>& table_name,
    const std::optional<std::string>& column_name);
adbc::error::Result<std::vector<object_builders::Column>> get_columns(
    const client::zerv::Client& client, protocol::TxId txid,
    const std::string& schema_name, const std::string& table_name,
    const std::optional<std::string>& column_name);
adbc::error::Result<columnar::SchemaPtr> get_table_schema_internal(
    const client::zerv::Client& client, protocol::TxId txid,
    const std::optional<std::string>& catalog,
    const std::optional<std::string>& db_schema, const std::string& table_name);

// ---- result schemas ----

// info_name (uint32, not null), info_value (the standard dense union).
columnar::SchemaPtr get_info_schema();
// table_type (utf8, not null).
columnar::SchemaPtr get_table_types_schema();

}  // namespace adbc::metadata
