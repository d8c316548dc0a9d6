/*
 * Builds a list of the work the server emulator still holds once a client has released everything,
 * leaving out work the client could not know of. The constructor reads the request log and the
 * server's `/state` once and collects the transactions and queries whose start reply was reset
 * after the server acted, plus the transactions an injected `NoSuchTransaction` declared gone.
 * `settle` then polls `/state` and keeps the rest in `transactions_` and `queries_`, and
 * `describe` turns what the last poll left into `Leftover` records. `describe` reads only what
 * `settle` stored, so call `settle` first.
 */
#include "tests/support/server_leftovers.h"

#include <cstdio>
#include <ctime>
#include <map>

#include "tests/support/process_counts.h"

namespace test_support {
namespace {

using nlohmann::json;

// Strings lose their JSON quotes and other values are dumped, so a txid of 1004 reads "1004"
// whether the log holds it as a number or as a string, and the two compare equal.
std::string text_of(const json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// The transaction a request names (in its header or body), or started.
std::string txid_of(const json& entry) {
  // The sources are tried in order: a top-level "txid", then the "tabular-txid" header, then a
  // "txid" in an object body; an entry with none of them gives "".
  if (entry.contains("txid")) return text_of(entry["txid"]);
  const json headers = entry.value("headers", json::object());
  if (headers.contains("tabular-txid")) return text_of(headers["tabular-txid"]);
  const json body = entry.value("body", json::object());
  return body.is_object() && body.contains("txid") ? text_of(body["txid"]) : "";
}

std::string sql_of(const json& entry) {
  const json body = entry.value("body", json::object());
  // A body that is missing or is not an object, such as a string, gives no SQL.
  return body.is_object() ? body.value("sql", "") : "";
}

bool lost_on_the_way_back(const json& entry) {
  return entry.contains("fault") && entry["fault"]["action"] == "reset-after";
}

// An injected answer that the transaction no longer exists, to a request naming
// it or one of its queries: a client trusts it and forgets the transaction, as
// it would a real server's.
bool told_gone(const json& entry) {
  return entry.contains("fault") && entry.value("errorCode", "") == "NoSuchTransaction";
}

std::chrono::system_clock::time_point time_of(const json& entry) {
  std::tm tm{};
  int millis = 0;
  // Reads a UTC time with milliseconds; any field sscanf cannot match stays zero, and timegm
  // converts the broken-down fields as UTC rather than local time.
  std::sscanf(entry.value("time", "").c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &tm.tm_year,
              &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &millis);
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return std::chrono::system_clock::from_time_t(timegm(&tm)) +
         std::chrono::milliseconds(millis);
}

std::string step_of(const json& entry) {
  std::string step = entry.value("kind", "?");
  const json status = entry.value("status", json());  // none while unanswered
  // An entry that is not answered gets "=pending" unless its reply is still held; an answered one
  // gets its status only when that status is not 2xx, so a 404 gives "kind=404" and a 200 adds
  // nothing.
  if (!answered(entry)) {
    if (!reply_held(entry)) step += "=pending";
  } else if (!(status.is_number() && status.get<int>() / 100 == 2)) {
    // Appended piece by piece: g++ 12 at -O3 takes `"=" + text` for an overlapping copy.
    step += '=';
    step += text_of(status);
  }
  if (entry.contains("fault")) {
    step += '[';
    step += text_of(entry["fault"]["action"]);
    step += ']';
  }
  if (reply_held(entry)) step += "(still held)";
  return step;
}

// Fills a leftover's requests from those of the log that `belongs` picks.
template <class Pick>
void tell(const json& log, Pick belongs, Leftover& leftover) {
  std::string last;
  int repeats = 0;
  // Writes the run just ended, with its count in `story` only: steps "fetch", "fetch", "fetch",
  // "finish" give story "fetch x3 finish" and shape "fetch finish"; `last` is empty only before
  // the first matching entry.
  auto flush = [&] {
    if (last.empty()) return;
    const std::string gap = leftover.shape.empty() ? "" : " ";
    leftover.shape += gap + last;
    leftover.story += gap + last + (repeats > 1 ? " x" + std::to_string(repeats) : "");
  };
  bool first = true;
  for (const json& entry : log) {
    if (!belongs(entry)) continue;
    if (first) leftover.first_request = time_of(entry);
    first = false;
    if (leftover.sql.empty() && entry.value("kind", "") == "start-query") {
      leftover.sql = sql_of(entry);
    }
    const std::string step = step_of(entry);
    // Only consecutive equal steps fold together; a step that comes back after a different one
    // starts a new run.
    if (step == last) {
      ++repeats;
      continue;
    }
    flush();
    last = step;
    repeats = 1;
  }
  flush();
}

}  // namespace

ServerLeftovers::ServerLeftovers(const Emulator& emu) : emu_(emu) {
  // Each start-transaction whose reply was reset after the server acted names a transaction the
  // server holds but the client never learnt of.
  for (const json& entry : emu.requests("start-transaction")) {
    if (lost_on_the_way_back(entry)) lost_transactions_.insert(txid_of(entry));
  }
  std::map<std::string, std::string> txid_of_query;  // by request id
  const json state = emu.control_json("GET", "/state");
  for (const json& query : state["queries"]) {
    txid_of_query[text_of(query["queryId"]["req_id"])] = text_of(query["txid"]);
  }
  for (const json& entry : emu.requests()) {
    if (!told_gone(entry)) continue;
    std::string txid = txid_of(entry);
    if (txid.empty() && entry.contains("queryReqId")) {
      // A request that names only a query is traced to its transaction through the state read
      // above; operator[] returns "" for a query id the state lacks, so that request adds nothing.
      txid = txid_of_query[text_of(entry["queryReqId"])];
    }
    if (!txid.empty()) lost_transactions_.insert(txid);
  }
  for (const json& entry : emu.requests("start-query")) {
    if (lost_on_the_way_back(entry))
      lost_queries_.insert({txid_of(entry), sql_of(entry)});
  }
}

bool ServerLeftovers::settle(std::chrono::milliseconds limit) {
  return eventually(
      [&] {
        // Both lists are rebuilt on every poll, so once settle returns they hold what the last
        // look at `/state` found, whether or not it found nothing.
        const json state = emu_.control_json("GET", "/state");
        transactions_.clear();
        queries_.clear();
        for (const json& tx : state["transactions"]) {
          if (!lost_transactions_.contains(text_of(tx)))
            transactions_.push_back(text_of(tx));
        }
        for (const json& q : state["queries"]) {
          if (q["finished"].get<bool>()) continue;
          // The server ends the queries of a transaction it no longer knows.
          if (lost_transactions_.contains(text_of(q["txid"]))) continue;
          // Lost queries are matched by transaction and SQL, so any unfinished query with the same
          // pair is skipped, not only the one whose reply was lost.
          if (!lost_queries_.contains({text_of(q["txid"]), text_of(q["sql"])})) {
            queries_.push_back(q);
          }
        }
        return transactions_.empty() && queries_.empty();
      },
      limit);
}

std::vector<Leftover> ServerLeftovers::describe() const {
  const json log = emu_.requests();
  std::vector<Leftover> out;
  for (const std::string& txid : transactions_) {
    Leftover& leftover = out.emplace_back();
    leftover.transaction = true;
    leftover.name = "transaction " + txid;
    tell(
        log, [&](const json& e) { return txid_of(e) == txid; }, leftover);
  }
  for (const json& query : queries_) {
    const std::string req_id = text_of(query["queryId"]["req_id"]);
    Leftover& leftover = out.emplace_back();
    leftover.name = "query " + req_id;
    // Requests that carry `queryReqId` are matched by it; the start-query request, which is
    // matched here without one, is found by its transaction and SQL instead.
    auto belongs = [&](const json& e) {
      if (e.contains("queryReqId")) return text_of(e["queryReqId"]) == req_id;
      return e.value("kind", "") == "start-query" &&
             txid_of(e) == text_of(query["txid"]) && sql_of(e) == text_of(query["sql"]);
    };
    tell(log, belongs, leftover);
  }
  return out;
}

}  // namespace test_support
