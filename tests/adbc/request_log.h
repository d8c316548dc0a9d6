// Readings of the emulator's request log.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace adbc::testing {

// The request kinds in arrival order.
inline std::vector<std::string> kinds(const nlohmann::json& log) {
  std::vector<std::string> out;
  for (const auto& entry : log) out.push_back(entry["kind"]);
  return out;
}

// The transaction requests in arrival order, commit and rollback with their id:
// "start", "commit 1000", "rollback 1001".
inline std::vector<std::string> transaction_requests(const nlohmann::json& log) {
  std::vector<std::string> out;
  for (const auto& entry : log) {
    const std::string kind = entry["kind"];
    if (kind == "start-transaction") out.push_back("start");
    if (kind == "commit" || kind == "rollback") {
      out.push_back(kind + " " +
                    entry["headers"].value("tabular-txid", std::string("?")));
    }
  }
  return out;
}

}  // namespace adbc::testing
