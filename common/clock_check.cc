#include "common/clock_check.h"

#include "build_date.h"  // generated: TAVRIN_BUILD_EPOCH
#include "common/log.h"
#include "common/time_text.h"

namespace tavrin {

int64_t buildTime() { return TAVRIN_BUILD_EPOCH; }

bool clockLooksWrong(int64_t now) { return now < buildTime(); }

std::string clockWarningText(int64_t now, int64_t built) {
  return "system clock looks wrong: it says " + timestampText(static_cast<std::time_t>(now)) +
         ", before this build of " + timestampText(static_cast<std::time_t>(built)) +
         "; heartbeats will fail until it is set";
}

void warnClockLooksWrong(int64_t now) {
  logAt(LogLevel::Warning, "%s", clockWarningText(now, buildTime()).c_str());
}

bool clockWarningDue(ClockWarnings* w, std::chrono::steady_clock::time_point now) {
  if (w->Said && now - w->At < kClockWarningEvery) return false;
  w->Said = true;
  w->At = now;
  return true;
}

}  // namespace tavrin
