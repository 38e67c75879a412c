#include "common/log.h"

#include <errno.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>

#include "common/time_text.h"

namespace tavrin {

std::string formatLogLine(std::time_t when, std::string_view message) {
  std::string line = localLogTime(when);
  line.reserve(line.size() + message.size() + 2);
  line += ' ';
  line += message;
  if (line.back() != '\n') line += '\n';
  return line;
}

void writeStderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // Nowhere left to report a failing standard error.
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void logLine(const char* format, ...) {
  char small[512];
  std::string big;
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  std::string_view message;
  if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
    message = std::string_view(small, n);
  } else if (n >= 0) {
    big.resize(n);
    std::vsnprintf(big.data(), big.size() + 1, format, args);
    message = big;
  }
  va_end(args);
  writeStderr(formatLogLine(std::time(nullptr), message));
}

}  // namespace tavrin
