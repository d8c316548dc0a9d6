// Header lookup and parsing, the version probe and transaction ids: the input is
// split at its first NUL into a header name and a value.
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "protocol/src/messages/handshake.h"
#include "protocol/src/messages/transaction.h"

using namespace protocol::messages;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\0');
  const std::string name(input.substr(0, split));
  const std::string value(split == std::string_view::npos ? "" : input.substr(split + 1));
  std::vector<std::pair<std::string, std::string>> headers{
      {name, value}, {"tabular-txid", value}, {"Server", value}};
  fuzz::render(transaction::StartTransactionRequest::deserialize_response(
      protocol::http::ResponseReader(fuzz::reply(200, headers, nullptr, 0))));
  fuzz::render(handshake::GetVersionRequest::deserialize_response(
      protocol::http::ResponseReader(fuzz::reply(200, headers, nullptr, 0))));
  protocol::http::ResponseReader reader(fuzz::reply(200, headers, nullptr, 0));
  fuzz::render(reader.parse_header_bool(protocol::http::Header::IsTruncated));
  fuzz::render(reader.parse_header_u64(protocol::http::Header::NextKey));
  fuzz::render(protocol::TxId::from_str(value));
  return 0;
}
