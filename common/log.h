// The node's log: one timestamped line on standard error per message.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace tavrin {

// Writes "YYYY/MM/DD hh:mm:ss " (local time, taken now), the printf-style
// message and a newline unless the message ends with one, in one write(2).
void logLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Returns the whole log line for `message` logged at `when` (local time).
std::string formatLogLine(std::time_t when, std::string_view message);

// Writes `text` to standard error as it is, retrying short writes; no prefix.
void writeStderr(std::string_view text);

}  // namespace tavrin
