// The data reply: the first input byte chooses the stated prefix size (0..255,
// or far too large), the rest is the body.
#include "fuzz/fuzz_support.h"
#include "protocol/src/messages/data.h"

using namespace protocol::messages;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string stated =
      data[0] == 0xFF ? "18446744073709551615" : std::to_string(data[0]);
  auto r = data::GetDataRequest::deserialize_response(protocol::http::ResponseReader(
      fuzz::reply(200, {{"tabular-protobuf-size", stated}}, data + 1, size - 1)));
  fuzz::render(r);
  if (r.ok()) {
    uint8_t sink[64];
    while (true) {
      auto got = r->batches_reader->read_some(sink, sizeof sink);
      if (!got.ok() || *got == 0) break;
    }
  }
  return 0;
}
