/*
 * Builds the bodies of the two data requests of a ticket, which are a POST that fetches one chunk
 * and a DELETE that releases the ticket, and decodes the fetch reply. The fetch reply is a
 * protobuf prefix followed by raw batch bytes. deserialize_response reads the prefix size from a
 * header, bounds it, reads exactly that many bytes, decodes them, and hands the rest of the stream
 * to the caller as `batches_reader`.
 */
#include "protocol/src/messages/data.h"

#include <vector>

namespace protocol::messages::data {

http::Request GetDataRequest::serialize() const {
  protobuf::GetDataRequest message;
  message.query_id = query_id.to_proto();
  message.offset = protobuf::Offset{offset};
  // duration_cast truncates toward zero, so 1.9 s is sent as 1 and any timeout under one second is
  // sent as 0.
  message.timeout = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
  message.ticket_id = ticket_id.any;
  return query::engine_request(http::Method::Post, http::QueryKey::Data,
                               protobuf::encode(message));
}

error::Result<GetDataResponse> GetDataRequest::deserialize_response(
    http::ResponseReader reader) {
  UTIL_ASSIGN_OR_RETURN(uint64_t prefix_size,
                        reader.parse_header_u64(http::Header::ProtoBufSize));
  // The size is checked before the vector is allocated, so a huge header value costs no memory.
  if (prefix_size > kMaxProtobufPrefixBytes) {
    return util::Err{
        error::Error::decode("Protobuf prefix of " + std::to_string(prefix_size) +
                             " bytes exceeds the limit of " +
                             std::to_string(kMaxProtobufPrefixBytes) + " bytes")};
  }
  auto stream = std::move(reader).into_stream();
  std::vector<uint8_t> prefix(static_cast<size_t>(prefix_size));
  // A body shorter than the announced prefix fails here as a read error, not as a decode error.
  auto read = util::read_exact(*stream, prefix.data(), prefix.size());
  if (!read.ok()) return util::Err{error::Error::read(std::move(read).error())};
  UTIL_ASSIGN_OR_RETURN(auto message,
                        protobuf::decode<protobuf::GetDataResponse>(prefix));
  // `empty_stream` is required, while `next` may be absent, which leaves `next_offset` empty.
  if (!message.empty_stream) {
    return util::Err{error::Error::decode("Protobuf missing field: 'EmptyStream'")};
  }
  GetDataResponse response;
  if (message.next) response.next_offset = message.next->record_batch_id;
  response.no_batches = *message.empty_stream;
  // The stream is already past the prefix, so the caller reads batch bytes from its start.
  response.batches_reader = std::move(stream);
  return response;
}

http::Request FinishDataRequest::serialize() const {
  protobuf::FinishDataRequest message;
  message.query_id = query_id.to_proto();
  message.ticket_id = ticket_id.any;
  return query::engine_request(http::Method::Delete, http::QueryKey::Data,
                               protobuf::encode(message));
}

}  // namespace protocol::messages::data
