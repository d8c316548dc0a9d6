// Reply classification of non-success replies: the XML error document.
#include "fuzz/fuzz_support.h"
#include "protocol/src/messages/mod.h"
#include "protocol/src/messages/transaction.h"

using namespace protocol::messages;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::render(deserialize_response_for<transaction::CommitTransactionRequest>(
      fuzz::reply(503, {}, data, size)));
  return 0;
}
