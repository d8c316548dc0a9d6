/*
 * Implements the first step of deserialize_response_for, which is a status range check and then a
 * split into a success reader or the server's decoded error document.
 */
#include "protocol/src/messages/mod.h"

namespace protocol::messages {

error::Result<Classified> classify_response(http::HttpResponse reply) {
  const uint16_t status = reply.status;
  // Statuses such as 42 or 1000 fail before any body is read.
  if (status < 100 || status > 999) {
    return util::Err{error::Error::decode(
        "Invalid HTTP status code: " + std::to_string(status), InvalidStatusCode{})};
  }
  http::ResponseReader reader(std::move(reply));
  // Only 200 and 204 count as success, so a 201 is decoded as an error document.
  if (status == 200 || status == 204) return Classified{std::move(reader), std::nullopt};
  UTIL_ASSIGN_OR_RETURN(auto document,
                        ServerErrorResponse::from_reader(std::move(reader)));
  return Classified{std::nullopt, std::move(document)};
}

}  // namespace protocol::messages
