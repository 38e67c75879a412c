// How often the node begins a cycle: the run loop's timer, and what a reader of
// the status file may expect of its age.
#pragma once

#include <chrono>

namespace tavrin {

#ifdef TAVRIN_TEST_PERIOD_MS
// A build for tests only (never installed): cycles at a short period.
constexpr std::chrono::milliseconds kHeartbeatPeriod{TAVRIN_TEST_PERIOD_MS};
static_assert(kHeartbeatPeriod.count() > 0, "TAVRIN_TEST_PERIOD_MS must be above zero");
#else
constexpr std::chrono::milliseconds kHeartbeatPeriod{15000};
#endif

}  // namespace tavrin
