// Schema and table listing pages (flatbuffers) and column pages (Arrow schema).
#include "fuzz/fuzz_support.h"
#include "protocol/src/messages/listing.h"

using namespace protocol::messages;

// Parses the bytes as one listing page of entry type E. The headers mark the page as truncated
// with next key k, so the pagination fields are parsed too. The result or error is then rendered.
template <class E>
void page(const uint8_t* data, size_t size) {
  fuzz::render(
      listing::ListEntriesRequest<E>::deserialize_response(protocol::http::ResponseReader(
          fuzz::reply(200, {{"tabular-next-key", "k"}, {"tabular-is-truncated", "true"}},
                      data, size))));
}

// Every input runs through all three entry types.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  page<listing::Schema>(data, size);
  page<listing::Table>(data, size);
  page<listing::Column>(data, size);
  return 0;
}
