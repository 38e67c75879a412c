#include "common/time_text.h"

#include <time.h>

#include <cstdio>

namespace tavrin {
namespace {

std::string formatTm(const struct tm& t, const char* format) {
  char buf[64];
  // Years beyond four digits widen the field rather than being cut.
  int n = std::snprintf(buf, sizeof buf, format, t.tm_year + 1900L, t.tm_mon + 1,
                        t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

}  // namespace

std::string timestampText(std::time_t when) {
  struct tm t {};
  gmtime_r(&when, &t);
  return formatTm(t, "%04ld-%02d-%02dT%02d:%02d:%02dZ");
}

std::string nowTimestampText() { return timestampText(std::time(nullptr)); }

std::string localLogTime(std::time_t when) {
  struct tm t {};
  localtime_r(&when, &t);
  return formatTm(t, "%04ld/%02d/%02d %02d:%02d:%02d");
}

int64_t nowUnixMillis() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string durationText(int64_t millis) {
  if (millis == 0) return "0s";
  std::string out;
  uint64_t ms = static_cast<uint64_t>(millis);
  if (millis < 0) {
    out = "-";
    ms = 0 - ms;
  }
  if (ms < 1000) return out + std::to_string(ms) + "ms";
  const uint64_t hours = ms / 3600000, minutes = ms / 60000 % 60;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  out += std::to_string(ms / 1000 % 60);
  if (uint64_t frac = ms % 1000; frac != 0) {
    std::string digits = std::to_string(1000 + frac).substr(1);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  return out + "s";
}

}  // namespace tavrin
