/*
 * Fills a buffer from getrandom, calling again after a short read or an interrupted call, and ends
 * the process on any other failure.
 */
#include "common/random.h"

#include <errno.h>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>

#include "common/log.h"

namespace tavrin {

void secureRandomBytes(void* buf, size_t size) {
  auto* p = static_cast<unsigned char*>(buf);
  while (size > 0) {
    ssize_t n = ::getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      logAt(LogLevel::Error, "secure random source failed: %s", strerror(errno));
      _exit(1);
    }
    // A short read moves on past the bytes already filled: asking 64 and getting 32 leaves 32 for
    // the next call.
    p += n;
    size -= static_cast<size_t>(n);
  }
}

}  // namespace tavrin
