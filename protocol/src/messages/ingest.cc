#include "protocol/src/messages/ingest.h"

#include "protocol/src/messages/table_ddl.h"

namespace protocol::messages::ingest {

http::Request InsertRowsRequest::serialize() const {
  return table_ddl::table_request(http::Method::Post, http::QueryKey::Rows, txid, table,
                                  payload);
}

}  // namespace protocol::messages::ingest
