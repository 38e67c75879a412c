// The wall clock held against the build's own date: a clock that reads
// earlier is plainly wrong, as on a board without a real-time clock until
// time synchronisation sets it, and every relay's certificate is then
// refused as not yet valid.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tavrin {

// Returns the build's date, in seconds since the Unix epoch: the
// configure-time SOURCE_DATE_EPOCH, else the last commit's date
// (cmake/build_date.cmake).
int64_t buildTime();

// True when the wall-clock second `now` is earlier than buildTime().
bool clockLooksWrong(int64_t now);

// Returns the one line that says the clock looks wrong, for the wall-clock
// second `now` and a build of `built`.
std::string clockWarningText(int64_t now, int64_t built);

// Logs clockWarningText(now, buildTime()) as a Warning.
void warnClockLooksWrong(int64_t now);

// While certificates keep being refused as not yet valid, the line is said
// again at most this often: a board without a clock may refuse every relay
// in every cycle for hours.
constexpr std::chrono::hours kClockWarningEvery{1};

// When the line was last said for a refusal.
struct ClockWarnings {
  bool Said = false;
  std::chrono::steady_clock::time_point At;
};

// Returns true, and notes `now` (a steady-clock time) in `w`, when a refusal
// at `now` is to be said: the first, and then one kClockWarningEvery or more
// after the last one said.
bool clockWarningDue(ClockWarnings* w, std::chrono::steady_clock::time_point now);

}  // namespace tavrin
