// The node's log: one timestamped line on standard error per message.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace tavrin {

// How much a line matters, in syslog's numbers: a journal that reads standard
// error files each line under its level, so that `journalctl -p warning`
// shows what went wrong and nothing else.
enum class LogLevel { Error = 3, Warning = 4, Info = 6 };

// Writes "YYYY/MM/DD hh:mm:ss " (local time, taken now), the printf-style
// message and a newline unless the message ends with one, in one write(2).
// When standard error is the journal's stream, the line starts with the
// level's "<N>" prefix, which the journal takes off again.
void logAt(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// logAt(LogLevel::Info, ...).
void logLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Returns the whole log line for `message` logged at `when` (local time),
// with the "<N>" prefix of `level` when `toJournal`.
std::string formatLogLine(std::time_t when, std::string_view message,
                          LogLevel level = LogLevel::Info, bool toJournal = false);

// True when JOURNAL_STREAM names the device and inode of the descriptor `fd`
// ("DEVICE:INODE", in decimal), as a service manager sets it for a service
// whose standard error it connects to the journal.
bool isJournalStream(const char* journalStream, int fd);

// Writes `text` to standard error as it is, retrying short writes; no prefix.
void writeStderr(std::string_view text);

}  // namespace tavrin
