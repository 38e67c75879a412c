// The health check's judgement of a node by its status file: live when a
// cycle ended lately enough, ready when a relay accepted its last heartbeat.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tavrin {

// Returns the oldest a live node's status file can be with `relays` relays in
// its set. The node replaces the file at the end of every cycle; before the
// next end it polls every mailbox, waits for its next tick and runs the next
// cycle, one registration and one heartbeat per relay, each request within
// its deadline: at most a period and three deadlines per relay. One period
// more is left for the writes and the check themselves.
std::chrono::milliseconds maxStatusAge(size_t relays);

struct HealthVerdict {
  bool Healthy = false;
  std::string Line;  // what was found, for the probe's log; no newline
};

// Judges the node whose status file is at `path`, at `nowMillis` (wall-clock
// milliseconds since the Unix epoch): healthy when the file is a node's
// status and was replaced within maxStatusAge of its relay count, before or
// after `nowMillis` (a clock set back makes it look ahead of time); with
// `wantReady`, only when besides at least one relay accepted the last
// heartbeat. An absent, unreadable or foreign file is not healthy.
HealthVerdict checkHealth(const std::string& path, int64_t nowMillis, bool wantReady);

}  // namespace tavrin
