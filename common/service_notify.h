// Messages to the service manager that started the process (readiness,
// status, watchdog pings), as datagrams to the socket named in NOTIFY_SOCKET.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <string_view>

#include "common/fd.h"

namespace tavrin {

// The manager's socket address and its length.
struct ServiceAddress {
  struct sockaddr_un Addr {};
  socklen_t Length = 0;
};

// Returns whether `text` names a socket: an absolute path, or an abstract
// address written with a leading "@", which stands for its NUL byte. Either
// must fit the address with a NUL byte after it. Fills `address` when true.
bool parseServiceAddress(std::string_view text, ServiceAddress* address);

// Returns the interval within which the manager wants a watchdog ping from
// the process `pid`: `usec` (WATCHDOG_USEC) when it is a whole number above
// zero and `pidText` (WATCHDOG_PID) is null or names `pid`; else zero, for
// no pings at all.
std::chrono::microseconds watchdogInterval(const char* usec, const char* pidText, pid_t pid);

// The way to the manager. Without one, FD stays invalid and nothing is sent.
struct ServiceNotifier {
  UniqueFD FD;
  ServiceAddress Address;
  std::chrono::microseconds WatchdogInterval{0};  // zero: no pings asked for
};

// Reads NOTIFY_SOCKET and, when it names a socket, WATCHDOG_USEC and
// WATCHDOG_PID, and makes the one socket that every message goes through.
// Without NOTIFY_SOCKET it makes no system call at all.
void openServiceNotifier(ServiceNotifier* n);

// Sends `message` ("READY=1", "STATUS=...") to the manager in one datagram;
// does nothing without one. Never waits: what the manager does not take at
// once is lost, without a word.
void notifyService(ServiceNotifier* n, std::string_view message);

// Sends "WATCHDOG=1" when the manager asked for pings; how often is the
// caller's to keep (half the interval, as the manager advises).
void pingWatchdog(ServiceNotifier* n);

}  // namespace tavrin
