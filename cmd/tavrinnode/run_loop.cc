#include "cmd/tavrinnode/run_loop.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "common/clock_check.h"
#include "common/context.h"
#include "common/fd.h"
#include "common/log.h"
#include "common/service_notify.h"
#include "common/time_text.h"
#include "common/url_text.h"
#include "node/cycle.h"
#include "node/period.h"
#include "relay/relay.h"
#include "settings/settings.h"

namespace tavrin {
namespace {

// The exit status when the run loop cannot go on; a restart may mend it.
constexpr int kRunLoopFailed = 3;

// SIGINT and SIGTERM delivered through a descriptor. While bound they are
// blocked, so they never take their default action (an inherited SIG_IGN
// does not keep a blocked signal from being queued), and repeats merge
// into the pending one. Released when it goes out of scope, but left
// blocked: the process is about to end.
struct StopSignals {
  sigset_t Set;
  sigset_t OldMask;
  struct sigaction OldInt;
  struct sigaction OldTerm;
  UniqueFD FD;  // valid while bound
  ~StopSignals();
};

bool bindStopSignals(StopSignals* s) {
  sigemptyset(&s->Set);
  sigaddset(&s->Set, SIGINT);
  sigaddset(&s->Set, SIGTERM);
  sigaction(SIGINT, nullptr, &s->OldInt);
  sigaction(SIGTERM, nullptr, &s->OldTerm);
  if (sigprocmask(SIG_BLOCK, &s->Set, &s->OldMask) != 0) return false;
  s->FD.reset(signalfd(-1, &s->Set, SFD_NONBLOCK | SFD_CLOEXEC));
  if (!s->FD.valid()) {
    sigprocmask(SIG_SETMASK, &s->OldMask, nullptr);
    return false;
  }
  return true;
}

StopSignals::~StopSignals() {
  if (!FD.valid()) return;
  sigaction(SIGINT, &OldInt, nullptr);
  sigaction(SIGTERM, &OldTerm, nullptr);
  // Left blocked until the process ends: unblocked, a signal pending now or
  // sent during the teardown would take its default action and turn a
  // clean stop into a death by signal. Pending ones end with the process.
  FD.reset();
}

// Each kept connection holds a descriptor. Service managers keep the soft
// limit low (1024) for programs that use select() and advise those that need
// more to raise it to the hard limit; every wait here is a poll. A failure
// leaves the limit as it was.
void raiseDescriptorLimit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &limit);
}

std::string joinRelays(const std::vector<std::string>& relays) {
  std::string out;
  for (const std::string& r : relays) {
    if (!out.empty()) out += ", ";
    out += redactURL(r);
  }
  return out;
}

// A node that can no longer keep its schedule is better restarted than left
// mute. Reads errno, so it must come right after the failed call.
int timerFailed() {
  logAt(LogLevel::Error, "periodic timer failed: %s", strerror(errno));
  return kRunLoopFailed;
}

// One line for the service manager's status view.
std::string cycleStatus(const tavrinNode& node, std::time_t ended) {
  struct tm t {};
  localtime_r(&ended, &t);
  char text[160];
  std::snprintf(text, sizeof text,
                "STATUS=cycle %llu at %02d:%02d:%02d: heartbeat accepted by %zu of %zu relays",
                static_cast<unsigned long long>(node.HeartbeatCount), t.tm_hour, t.tm_min, t.tm_sec,
                node.LastRelayOK.size(), node.RelayURLs.size());
  return text;
}

void runCycle(Context* ctx, tavrinNode* node, NodeFigures* figures, const SecretBytes& privateKey,
              ServiceNotifier* manager) {
  heartbeatAll(ctx, node->RelayURLs, node, privateKey, figures);
  pollMailboxAll(ctx, node->RelayURLs, node->NodeID);
  if (manager->FD.valid()) notifyService(manager, cycleStatus(*node, std::time(nullptr)));
}

void pingManagersWatchdog(void* manager) { pingWatchdog(static_cast<ServiceNotifier*>(manager)); }

}  // namespace

int runNode(const nodeKey& key, const SecretBytes& privateKey) {
  raiseDescriptorLimit();
  tavrinNode node;
  node.NodeID = key.NodeID;
  node.PublicKey = key.PublicKey;
  node.HardwareCommitment = hardwareCommitment();
  node.StartedAt = nowTimestampText();
  node.StatusPath = statusPath();
  node.KeyPath = keyPath();
  node.RelayURLs = relayURLSet();
  NodeFigures figures;
  figures.Path = metricsPath();
  figures.StartTime = static_cast<double>(nowUnixMillis()) / 1000;
  figures.Relays.resize(node.RelayURLs.size());
  // Closed when the loop ends, before the process's exit handlers run.
  HTTPClientScope client(node.RelayURLs.size());

  StopSignals signals;
  ServiceNotifier manager;
  Context ctx;
  if (bindStopSignals(&signals)) {
    ctx.StopFD = signals.FD.get();
  } else {
    // Without the binding the signals keep their default action and still stop the node.
    logAt(LogLevel::Warning, "stop signals could not be bound: %s", strerror(errno));
  }
  // Made before the first cycle, whose connections may use up every
  // descriptor there is; armed after it, so that the first tick comes one
  // period after the first cycle ends.
  UniqueFD timer(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
  if (!timer.valid()) return timerFailed();
  openServiceNotifier(&manager);  // its socket, too, before the first cycle

  logLine("KELDRAN background validator node started: %s", node.NodeID.c_str());
  logLine("Mode: outbound-only Ed25519 signed heartbeats every %s",
          durationText(kHeartbeatPeriod.count()).c_str());
  logLine("Relay set: %s", joinRelays(node.RelayURLs).c_str());
  logLine("Look this node up on the website's node lookup page with ID: %s", node.NodeID.c_str());
  // A board without a real-time clock starts before time synchronisation has
  // set it, and its relays' certificates all look not yet valid.
  if (const int64_t now = std::time(nullptr); clockLooksWrong(now)) warnClockLooksWrong(now);
  notifyService(&manager, "READY=1");
  if (manager.WatchdogInterval > std::chrono::microseconds::zero()) {
    // Every wait of the node's one thread, inside exchanges as between
    // ticks, wakes to ping at half the interval, as the manager advises;
    // a node that hangs or is stopped pings no more.
    ctx.SignOfLifeEvery = manager.WatchdogInterval / 2;
    ctx.NextSignOfLife = std::chrono::steady_clock::now();
    ctx.SignOfLife = pingManagersWatchdog;
    ctx.SignOfLifeArg = &manager;
  }

  runCycle(&ctx, &node, &figures, privateKey, &manager);

  struct itimerspec spec {};
  spec.it_value.tv_sec = spec.it_interval.tv_sec = kHeartbeatPeriod.count() / 1000;
  spec.it_value.tv_nsec = spec.it_interval.tv_nsec = kHeartbeatPeriod.count() % 1000 * 1000000;
  if (timerfd_settime(timer.get(), 0, &spec, nullptr) != 0) return timerFailed();

  while (!ctx.Cancelled) {
    struct pollfd fds[2] = {{timer.get(), POLLIN, 0}, {ctx.StopFD, POLLIN, 0}};
    const auto now = std::chrono::steady_clock::now();
    // Without a watchdog, the wait ends only at a tick or a stop.
    const int waitMs = pollMillis(now, keepSignsOfLife(&ctx, now), -1);
    int n = poll(fds, ctx.StopFD >= 0 ? 2 : 1, waitMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Not a stop: said as a failure, so that the node is restarted.
      logAt(LogLevel::Error, "wait failed: %s", strerror(errno));
      return kRunLoopFailed;
    }
    if (fds[1].revents & POLLIN) {
      ctx.Cancelled = true;
      break;
    }
    if (fds[0].revents & POLLIN) {
      // Any number of expirations is one tick: an overlong cycle is
      // followed by one cycle at once, never a burst.
      uint64_t expirations;
      if (read(timer.get(), &expirations, sizeof expirations) != sizeof expirations) continue;
      runCycle(&ctx, &node, &figures, privateKey, &manager);
    }
  }

  notifyService(&manager, "STOPPING=1");
  logLine("KELDRAN background validator node stopped");
  return 0;
}

}  // namespace tavrin
