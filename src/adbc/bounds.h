// How long the driver waits on the server when an operation ends, and how long
// its own threads stay: the bounds that make a cancel, a release and a server
// that stops answering cost the host a known time. They relate: the cancel's
// grace passes long before the ending's bound, and a release gives up after its
// wait plus the give-up wait, well before the background's bound.
#pragma once

#include <chrono>

namespace adbc::bounds {

using namespace std::chrono_literals;

// After a cancel, how long the host still waits for the operation's end before
// it is told (a commit still on its way then has an unknown outcome): the host
// asked for its thread back.
inline constexpr std::chrono::milliseconds kCancelGrace = 500ms;
// After a cancel, how long a driver thread may still spend ending the
// operation: room for a rollback and a finish-query on a slow server.
inline constexpr std::chrono::seconds kCanceledEnding = 5s;
// How long a release (of a stream, a connection, a database) waits for what it
// ends before it gives the requests up: a release never waits on the network
// without bound, and what it gave up goes to the background.
inline constexpr std::chrono::seconds kReleaseWait = 5s;
// After giving requests up, how long a release waits for the threads sending
// them to notice: an aborted transfer stops within moments.
inline constexpr std::chrono::seconds kGiveUpWait = 1s;
// How long a background end is sent again: long enough to ride out a short
// outage of the server, short enough that nothing the driver opened outlives its
// operation for long.
inline constexpr std::chrono::seconds kBackgroundBound = 30s;
// How long one attempt of a background end waits for its reply: one held reply
// must not use up the whole bound.
inline constexpr std::chrono::seconds kBackgroundAttemptBound = 10s;
// The longest pause between two attempts of a background end: after a long
// back-off the bound still leaves room for a few more attempts.
inline constexpr std::chrono::seconds kBackgroundMaxPause = 2s;
// How long an idle driver thread (of the background ends or the start requests)
// stays for more work: a burst reuses threads, an idle database holds none.
inline constexpr std::chrono::seconds kThreadLinger = 10s;
// How long releasing the database waits for its queries' released threads:
// they were told to stop and end within moments; this bounds a stuck one.
inline constexpr std::chrono::seconds kReleasedThreadsWait = 10s;

}  // namespace adbc::bounds
