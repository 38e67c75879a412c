/*
 * Formats each message with vsnprintf and prefixes the local time. When standard error is the
 * journal's stream, it also adds the level's "<N>" marker, and the finished line goes to
 * writeStderr.
 */
#include "common/log.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "common/time_text.h"

namespace tavrin {
namespace {

// Looked at once: a service manager sets the variable before the node starts,
// and standard error stays the same descriptor for the node's life.
bool stderrIsJournal() {
  static const bool journal = isJournalStream(getenv("JOURNAL_STREAM"), STDERR_FILENO);
  return journal;
}

void logFormatted(LogLevel level, const char* format, va_list args) {
  char small[512];
  std::string big;
  va_list copy;
  // vsnprintf consumes its va_list, so the first pass uses a copy and leaves args intact for a
  // second pass when the message does not fit.
  va_copy(copy, args);
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  std::string_view message;
  // n is the full length the message needs. Below 512 it fit in small; otherwise big is sized to n
  // and formatted again. A negative n leaves message empty, so only the time is logged.
  if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
    message = std::string_view(small, n);
  } else if (n >= 0) {
    big.resize(n);
    std::vsnprintf(big.data(), big.size() + 1, format, args);
    message = big;
  }
  writeStderr(formatLogLine(std::time(nullptr), message, level, stderrIsJournal()));
}

}  // namespace

std::string formatLogLine(std::time_t when, std::string_view message, LogLevel level,
                          bool toJournal) {
  const std::string time = localLogTime(when);
  // Levels are single digits, so '0' plus the level gives "<4>" for Warning.
  const char prefix[] = {'<', static_cast<char>('0' + static_cast<int>(level)), '>'};
  std::string line;
  line.reserve(sizeof prefix + time.size() + message.size() + 2);
  if (toJournal) line.append(prefix, sizeof prefix);
  line.append(time).append(1, ' ').append(message);
  // line is never empty here because the time and a space come first, so back() is valid.
  if (line.back() != '\n') line += '\n';
  return line;
}

bool isJournalStream(const char* journalStream, int fd) {
  if (journalStream == nullptr) return false;
  const std::string_view text = journalStream;
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  uint64_t device = 0, inode = 0;
  const char* end = text.data() + text.size();
  auto [devEnd, devErr] = std::from_chars(text.data(), text.data() + colon, device);
  auto [inoEnd, inoErr] = std::from_chars(text.data() + colon + 1, end, inode);
  // Accepts only two plain decimal numbers around the first colon, such as "8:1234". Inputs like
  // ":5", "8:", "8:12x" or any sign are rejected.
  if (devErr != std::errc() || devEnd != text.data() + colon || inoErr != std::errc() ||
      inoEnd != end || colon == 0 || colon + 1 == text.size()) {
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<uint64_t>(st.st_dev) == device && static_cast<uint64_t>(st.st_ino) == inode;
}

void writeStderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      // Interrupted writes are retried, and short writes loop on the remainder.
      if (errno == EINTR) continue;
      return;  // Nowhere left to report a failing standard error.
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void logAt(LogLevel level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  logFormatted(level, format, args);
  va_end(args);
}

void logLine(const char* format, ...) {
  va_list args;
  va_start(args, format);
  logFormatted(LogLevel::Info, format, args);
  va_end(args);
}

}  // namespace tavrin
