// How soon a cancelled host call returns, and how long the cancel itself may
// take: the cancel's grace, and room for a loaded machine (more in a sanitizer
// build). A call that waits on the network instead waits out one of the 5 s
// bounds, or for good, so it still shows.
#pragma once

#include <chrono>

#include "src/adbc/bounds.h"

namespace test_support {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr auto kPrompt = adbc::bounds::kCancelGrace + std::chrono::milliseconds(2500);
#else
inline constexpr auto kPrompt = adbc::bounds::kCancelGrace + std::chrono::milliseconds(1500);
#endif
static_assert(kPrompt < adbc::bounds::kCanceledEnding &&
              kPrompt < adbc::bounds::kReleaseWait);

}  // namespace test_support
