// Shared pieces of the reply fuzzers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "protocol/src/http.h"
#include "util/debug.h"

namespace fuzz {

// A success reply with the given headers and body.
inline protocol::http::HttpResponse reply(
    uint16_t status, std::vector<std::pair<std::string, std::string>> headers,
    const uint8_t* data, size_t size) {
  protocol::http::HttpResponse r;
  r.status = status;
  r.headers = std::move(headers);
  r.body = std::make_unique<protocol::http::MemoryInputStream>(
      std::vector<uint8_t>(data, data + size));
  return r;
}

// Renders a result both ways so that every text path runs on fuzzed values.
template <class R>
void render(const R& result) {
  if (result.ok()) {
    (void)util::debug_string(*result);
  } else {
    (void)result.error().to_string();
    (void)util::debug_string(result.error());
  }
}

}  // namespace fuzz
