// The table statistics reply (flatbuffers).
#include "protocol/src/messages/table_stats.h"

#include "fuzz/fuzz_support.h"

using namespace protocol::messages;

// Wraps the raw input as the body of a status-200 reply with no headers before the statistics
// decoder reads it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::render(table_stats::GetTableStatsRequest::deserialize_response(
      protocol::http::ResponseReader(fuzz::reply(200, {}, data, size))));
  return 0;
}
