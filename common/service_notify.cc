#include "common/service_notify.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>

// Not libsystemd: it loads 6 more libraries, +2 M instructions and +0.7 MB RSS at every start.
namespace tavrin {
namespace {

// Parses all of `text` as a decimal number without a sign.
template <typename T>
bool parseWhole(const char* text, T* out) {
  const char* end = text + strlen(text);
  auto [p, ec] = std::from_chars(text, end, *out);
  return ec == std::errc() && p == end && p != text;
}

}  // namespace

bool parseServiceAddress(std::string_view text, ServiceAddress* address) {
  ServiceAddress a;
  if (text.size() < 2 || text.size() >= sizeof a.Addr.sun_path) return false;
  if (text[0] != '/' && text[0] != '@') return false;
  a.Addr.sun_family = AF_UNIX;
  memcpy(a.Addr.sun_path, text.data(), text.size());
  a.Length = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + text.size());
  if (text[0] == '@') {
    // An abstract name is exactly the bytes given, no NUL byte after them.
    a.Addr.sun_path[0] = '\0';
  } else {
    a.Length += 1;
  }
  *address = a;
  return true;
}

std::chrono::microseconds watchdogInterval(const char* usec, const char* pidText, pid_t pid) {
  int64_t interval = 0;
  if (usec == nullptr || !parseWhole(usec, &interval) || interval <= 0) return {};
  if (pidText != nullptr) {
    pid_t wanted = 0;
    if (!parseWhole(pidText, &wanted) || wanted <= 0 || wanted != pid) return {};
  }
  return std::chrono::microseconds(interval);
}

void openServiceNotifier(ServiceNotifier* n) {
  const char* where = getenv("NOTIFY_SOCKET");
  if (where == nullptr || !parseServiceAddress(where, &n->Address)) return;
  n->FD.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!n->FD.valid()) return;
  n->WatchdogInterval = watchdogInterval(getenv("WATCHDOG_USEC"), getenv("WATCHDOG_PID"), getpid());
}

void notifyService(ServiceNotifier* n, std::string_view message) {
  if (!n->FD.valid()) return;
  // The node's one thread must never stall on a manager that has stopped
  // reading, hence MSG_DONTWAIT.
  (void)sendto(n->FD.get(), message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
               reinterpret_cast<const struct sockaddr*>(&n->Address.Addr), n->Address.Length);
}

void pingWatchdog(ServiceNotifier* n) {
  if (n->WatchdogInterval > std::chrono::microseconds::zero()) notifyService(n, "WATCHDOG=1");
}

}  // namespace tavrin
