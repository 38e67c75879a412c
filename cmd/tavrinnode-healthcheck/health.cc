#include "cmd/tavrinnode-healthcheck/health.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "common/error.h"
#include "common/file.h"
#include "common/json_reader.h"
#include "common/time_text.h"
#include "node/period.h"
#include "relay/exchange.h"
#include "status/status.h"

namespace tavrin {
namespace {

// "1 relay", "3 relays".
std::string relayCount(size_t n) { return std::to_string(n) + (n == 1 ? " relay" : " relays"); }

// An age in whole seconds, in the log's short form ("45s", "2m5s").
std::string secondsText(int64_t millis) { return durationText(millis / 1000 * 1000); }

// What the check needs of the status document: that it is a node's, its relay
// set and the relays that accepted the last cycle.
Error readStatusDocument(const std::string& document, size_t* relays,
                         std::vector<std::string>* accepted) {
  std::vector<std::string> texts;
  if (Error err = readTextMembers(document, {"mode"}, &texts); !err.ok()) return err;
  if (texts[0] != kNodeMode) return errorf("its mode is not %s", kNodeMode);
  std::vector<std::vector<std::string>> lists;
  if (Error err = readTextListMembers(document, {"relay_urls", "last_relay_ok"}, &lists);
      !err.ok()) {
    return err;
  }
  *relays = lists[0].size();
  accepted->swap(lists[1]);
  return {};
}

}  // namespace

std::chrono::milliseconds maxStatusAge(size_t relays) {
  return 2 * kHeartbeatPeriod +
         static_cast<int64_t>(3 * relays) *
             std::chrono::duration_cast<std::chrono::milliseconds>(kRequestTimeout);
}

HealthVerdict checkHealth(const std::string& path, int64_t nowMillis, bool wantReady) {
  HealthVerdict v;
  // Looked at before it is read: a file replaced in between is judged by the
  // older time, never by a time younger than what was read.
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      v.Line = "not live: no status file at " + path + " (no cycle has ended yet)";
    } else {
      v.Line = "not live: stat " + path + ": " + strerror(errno);
    }
    return v;
  }
  std::string document;
  Error err;
  if (readWholeFile(path, &document, &err) != ReadStatus::Okay) {
    v.Line = "not live: " + err.Message;
    return v;
  }
  size_t relays = 0;
  std::vector<std::string> accepted;
  if (err = readStatusDocument(document, &relays, &accepted); !err.ok()) {
    v.Line = "not live: " + path + " is no node status file: " + err.Message;
    return v;
  }

  const int64_t modified =
      static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  const int64_t age = nowMillis - modified;
  const int64_t allowed = maxStatusAge(relays).count();
  const std::string allowedText = durationText(allowed) + " allowed with " + relayCount(relays);
  if (age > allowed) {
    v.Line =
        "not live: the last cycle ended " + secondsText(age) + " ago, more than the " + allowedText;
    return v;
  }
  if (-age > allowed) {
    v.Line = "not live: the status file is dated " + secondsText(-age) +
             " ahead of the clock, more than the " + allowedText;
    return v;
  }
  const std::string ago = secondsText(std::max<int64_t>(age, 0)) + " ago";
  if (!wantReady) {
    v.Healthy = true;
    v.Line = "live: the last cycle ended " + ago + ", within the " + allowedText;
    return v;
  }
  if (accepted.empty()) {
    v.Line = "not ready: no relay accepted the last heartbeat (" + relayCount(relays) +
             " in the set), " + ago;
    return v;
  }
  v.Healthy = true;
  v.Line = "ready: " + std::to_string(accepted.size()) + " of " + relayCount(relays) +
           " accepted the last heartbeat, " + ago;
  return v;
}

}  // namespace tavrin
