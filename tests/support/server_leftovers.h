// What the server emulator still holds of a client's work once all of it should
// have ended: open transactions and unfinished queries (no finish-query), each
// told by the requests the server saw for it. Those whose start reply was lost
// after the server acted (fault `reset-after`) are not counted: the client never
// learnt of them; nor are transactions that an injected fault said no longer
// exist: the client rightly took the server's word.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/emulator.h"

namespace test_support {

struct Leftover {
  bool transaction = false;  // else a query
  std::string name;          // "transaction 1004", "query 4153"
  // The query's SQL, or that of the first query started in the transaction.
  std::string sql;
  std::chrono::system_clock::time_point first_request;
  // Its requests in order as "kind=status[fault]" (the status when not 2xx),
  // repeats folded: with their count in `story`, without in `shape`.
  std::string story;
  std::string shape;
};

class ServerLeftovers {
 public:
  // Reads the lost starts from the request log: call it once the client has
  // released everything.
  explicit ServerLeftovers(const Emulator& emu);

  // Polls the server's state until nothing is left, at most `limit`.
  bool settle(std::chrono::milliseconds limit);
  // What was left at the last look.
  std::vector<Leftover> describe() const;

  size_t lost_transactions() const { return lost_transactions_.size(); }
  size_t lost_queries() const { return lost_queries_.size(); }

 private:
  const Emulator& emu_;
  std::set<std::string> lost_transactions_;
  std::set<std::pair<std::string, std::string>> lost_queries_;  // txid, sql
  std::vector<std::string> transactions_;
  std::vector<nlohmann::json> queries_;
};

}  // namespace test_support
