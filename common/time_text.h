// Texts of time: timestamps for files and messages, and the log's local time.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace tavrin {

// Returns RFC 3339 text in UTC with whole seconds and a "Z", such as
// 2025-03-04T05:06:07Z.
std::string timestampText(std::time_t when);

// Returns the timestamp text of the current wall-clock second.
std::string nowTimestampText();

// Returns the local date and time as "2025/03/04 05:06:07".
std::string localLogTime(std::time_t when);

// Returns the wall-clock time in milliseconds since the Unix epoch.
int64_t nowUnixMillis();

// Returns a duration of `millis` milliseconds in its short form: "15s",
// "100ms", "1.5s", "2m30s" (whole hours, minutes and seconds with the
// fraction's trailing zeros dropped; below a second in milliseconds).
std::string durationText(int64_t millis);

}  // namespace tavrin
