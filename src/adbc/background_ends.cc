#include "src/adbc/background_ends.h"

#include <algorithm>
#include <thread>

#include "logging/log.h"

namespace adbc::background_ends {

namespace {

constexpr std::string_view kTarget = LOGGING_TARGET("adbc::background_ends");
// The longest pause between two attempts of a step: the bound leaves room for a
// few more attempts even after a long back-off.
constexpr auto kMaxPause = std::chrono::seconds(2);
// How often a caller waiting for an opening request looks at its deadlines.
constexpr auto kOpeningWaitSlice = std::chrono::milliseconds(10);
// A thread without work ends after this long.
constexpr auto kThreadLinger = std::chrono::seconds(10);

bool ended_on_server(const client::error::Error& error) {
  return error.names_missing_transaction() || error.names_missing_query();
}

}  // namespace

EndStep roll_back(client::provider::ClientProvider provider, protocol::TxId txid) {
  const auto retry = provider.initial_client().retry_config();
  return {"roll back transaction " + txid.to_string(),
          [provider = std::move(provider), txid]() -> client::error::Result<void> {
            UTIL_ASSIGN_OR_RETURN(client::zerv::Client client, provider.rotating_client());
            return client.rollback_transaction(txid);
          },
          retry};
}

EndStep finish_query(client::zerv::Client client,
                     protocol::messages::query::FinishQueryRequest request) {
  const auto retry = client.retry_config();
  return {"finish query " + request.query_id.to_string(),
          [client = std::move(client), request]() -> client::error::Result<void> {
            UTIL_TRY(client.send(request));
            return {};
          },
          retry};
}

namespace {

// Sends one step until it has ended on the server or its bound has passed.
void send_until_ended(const EndStep& step) {
  const auto give_up = Clock::now() + BackgroundEnds::kBound;
  std::chrono::nanoseconds pause{0};
  for (int attempt = 1;; ++attempt) {
    LOGGING_INFO(kTarget, "Ending in the background", logging::text_field("what", step.what),
                 logging::text_field("attempt", attempt));
    auto bound = std::make_shared<util::AbortDeadline>();
    bound->set(std::min(give_up, Clock::now() + BackgroundEnds::kAttemptBound));
    const auto sent = [&] {
      const client::http::AbortScope bounded(bound);
      return step.send();
    }();
    if (sent.ok() || ended_on_server(sent.error())) {
      LOGGING_INFO(kTarget,
                   sent.ok() ? "Ended in the background"
                             : "Ended in the background: the server no longer knows it",
                   logging::text_field("what", step.what));
      return;
    }
    pause = pause.count() == 0 ? std::max<std::chrono::nanoseconds>(
                                     step.retry.initial_delay, std::chrono::milliseconds(1))
                               : std::min<std::chrono::nanoseconds>(pause * 2, kMaxPause);
    if (Clock::now() + pause >= give_up) {
      LOGGING_WARN(kTarget, "Gave up ending in the background",
                   logging::text_field("what", step.what),
                   logging::text_field("attempts", attempt),
                   logging::text_field("err", sent.error().to_string()));
      return;
    }
    LOGGING_WARN(kTarget, "Failed to end in the background, retrying",
                 logging::text_field("what", step.what),
                 logging::debug_field("retry_in", pause),
                 logging::text_field("err", sent.error().to_string()));
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace

BackgroundEnds::BackgroundEnds(Clock::duration wait_limit)
    : threads_("operation-ends", kThreadLinger, wait_limit) {}

void BackgroundEnds::end(std::vector<EndStep> steps) {
  if (steps.empty()) return;
  ++*pending_;
  const bool submitted = threads_.submit([steps = std::move(steps), pending = pending_] {
    for (const EndStep& step : steps) send_until_ended(step);
    --*pending;
  });
  if (!submitted) {
    --*pending_;
    LOGGING_ERROR(kTarget, "No thread to end in the background; the server ends it itself");
  }
}

bool BackgroundEnds::wait_for_opening(Opening& opening) {
  std::unique_lock lock(opening.mutex);
  while (!opening.done.wait_for(lock, kOpeningWaitSlice, [&] { return opening.finished; })) {
    if (client::http::AbortScope::passed()) {
      opening.abandoned = true;
      opening.bound->set(Clock::now() + kBound);
      return false;
    }
  }
  return true;
}

}  // namespace adbc::background_ends
