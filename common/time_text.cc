#include "common/time_text.h"

#include <time.h>

#include <cstdio>

namespace tavrin {

// Every time the node writes is a time_t's; a 32-bit one ends in January 2038
// (CMakeLists.txt asks for 64 bits on 32-bit targets).
static_assert(sizeof(std::time_t) >= 8, "time_t must have 64 bits");

namespace {

void appendTwoDigits(std::string* out, int v) {
  out->push_back(static_cast<char>('0' + v / 10 % 10));
  out->push_back(static_cast<char>('0' + v % 10));
}

// Returns "YYYY<dateSep>MM<dateSep>DD<middle>hh:mm:ss<end>". Every log line
// and every heartbeat carries such a text: placing the digits costs a
// thirtieth of what printf does.
std::string formatTm(const struct tm& t, char dateSep, char middle, const char* end) {
  const long year = t.tm_year + 1900L;
  if (year < 0 || year > 9999) {
    char buf[96];
    // Years beyond four digits widen the field rather than being cut.
    int n =
        std::snprintf(buf, sizeof buf, "%04ld%c%02d%c%02d%c%02d:%02d:%02d%s", year, dateSep,
                      t.tm_mon + 1, dateSep, t.tm_mday, middle, t.tm_hour, t.tm_min, t.tm_sec, end);
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
  }
  std::string out;
  out.reserve(24);
  appendTwoDigits(&out, static_cast<int>(year / 100));
  appendTwoDigits(&out, static_cast<int>(year % 100));
  out.push_back(dateSep);
  appendTwoDigits(&out, t.tm_mon + 1);
  out.push_back(dateSep);
  appendTwoDigits(&out, t.tm_mday);
  out.push_back(middle);
  appendTwoDigits(&out, t.tm_hour);
  out.push_back(':');
  appendTwoDigits(&out, t.tm_min);
  out.push_back(':');
  appendTwoDigits(&out, t.tm_sec);
  out.append(end);
  return out;
}

}  // namespace

std::string timestampText(std::time_t when) {
  struct tm t {};
  gmtime_r(&when, &t);
  return formatTm(t, '-', 'T', "Z");
}

std::string nowTimestampText() { return timestampText(std::time(nullptr)); }

std::string localLogTime(std::time_t when) {
  struct tm t {};
  localtime_r(&when, &t);
  return formatTm(t, '/', ' ', "");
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
