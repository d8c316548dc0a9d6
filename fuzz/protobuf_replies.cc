// The strict protobuf decoder and the conversions of the query, status and
// capabilities replies.
#include "fuzz/fuzz_support.h"
#include "protocol/src/messages/handshake.h"
#include "protocol/src/messages/query.h"

using namespace protocol::messages;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::render(query::StartQueryRequest::deserialize_response(
      protocol::http::ResponseReader(fuzz::reply(200, {}, data, size))));
  fuzz::render(query::GetQueryStatusRequest::deserialize_response(
      protocol::http::ResponseReader(fuzz::reply(200, {}, data, size))));
  fuzz::render(handshake::GetCapabilitiesRequest::deserialize_response(
      protocol::http::ResponseReader(fuzz::reply(200, {}, data, size))));
  return 0;
}
