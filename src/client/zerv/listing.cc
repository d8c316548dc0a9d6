// The paged listings and the table statistics of the API client.
#include "protocol/src/messages/listing.h"

#include <unordered_set>

#include "src/client/zerv/client.h"

namespace client::zerv {
namespace {

namespace listing = protocol::messages::listing;

// A server that keeps reporting more pages must not keep a listing running for
// ever: no catalog comes near this many pages of up to 1000 entries.
constexpr size_t kMaxPages = 100'000;

// Sends the pages of one listing, from next key "0" until a page is not
// truncated; stops with an error when the server repeats a next key or the page
// bound is reached, either of which would otherwise never end.
template <class E>
error::Result<std::vector<typename E::Entry>> list_all(
    const Client& client, listing::ListEntriesRequest<E> request) {
  std::vector<typename E::Entry> entries;
  std::unordered_set<std::string> seen_keys{request.next_key};
  for (size_t page = 1;; ++page) {
    UTIL_ASSIGN_OR_RETURN(auto reply, client.send(request));
    std::move(reply.entries.begin(), reply.entries.end(), std::back_inserter(entries));
    if (!reply.is_truncated) return entries;
    if (!seen_keys.insert(reply.next_key).second) {
      return util::Err{error::Error::invalid_response(
          util::debug_string(request),
          protocol::error::Error::decode(
              "Listing did not advance: the server repeated next key '" + reply.next_key +
              "'"))};
    }
    if (page >= kMaxPages) {
      return util::Err{error::Error::invalid_response(
          util::debug_string(request),
          protocol::error::Error::decode("Listing exceeded " + std::to_string(kMaxPages) +
                                         " pages"))};
    }
    request.next_key = std::move(reply.next_key);
  }
}

template <class E>
listing::ListEntriesRequest<E> first_page(protocol::TxId txid, std::string path,
                                          E entry_type) {
  listing::ListEntriesRequest<E> request;
  request.txid = txid;
  request.path = std::move(path);
  request.next_key = "0";
  request.entry_type = std::move(entry_type);
  return request;
}

}  // namespace

error::Result<std::vector<std::string>> Client::list_schemas(
    protocol::TxId txid, std::string path, std::optional<std::string> name_prefix) const {
  UTIL_ASSIGN_OR_RETURN(
      std::vector<std::string> names,
      list_all(*this, first_page(txid, path, listing::Schema{std::move(name_prefix)})));
  for (auto& name : names) name.insert(0, path);
  return names;
}

error::Result<std::vector<std::string>> Client::list_tables(protocol::TxId txid,
                                                            std::string path) const {
  return list_all(*this, first_page(txid, std::move(path), listing::Table{}));
}

error::Result<columnar::SchemaPtr> Client::list_columns(protocol::TxId txid,
                                                        std::string path) const {
  UTIL_ASSIGN_OR_RETURN(
      auto fields, list_all(*this, first_page(txid, std::move(path), listing::Column{})));
  return std::make_shared<const columnar::Schema>(std::move(fields));
}

error::Result<protocol::messages::table_stats::TableStats> Client::get_table_statistics(
    protocol::TxId txid, protocol::TableRef table) const {
  return send_retried(
      "GetTableStats",
      protocol::messages::table_stats::GetTableStatsRequest{txid, std::move(table)});
}

error::Result<bool> Client::table_exists(protocol::TxId txid,
                                         protocol::TableRef table) const {
  auto stats = get_table_statistics(txid, std::move(table));
  if (stats.ok()) return true;
  if (const auto* server = stats.error().server_error();
      server != nullptr && server->error_code.is_no_such_key()) {
    return false;
  }
  return util::Err{std::move(stats).error()};
}

}  // namespace client::zerv
