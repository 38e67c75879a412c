#include "node/cycle.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <limits>

#include "common/random.h"
#include "common/time_text.h"
#include "relay/relay.h"

namespace tavrin {

std::string randomHex(size_t bytes) {
  Bytes buf(bytes);
  secureRandomBytes(buf.data(), buf.size());
  return hexLower(buf);
}

std::string formatNonce(int64_t unixMillis, uint64_t count) {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%019" PRId64 "-%08" PRIu64, unixMillis, count);
  return std::string(buf, static_cast<size_t>(n));
}

void beginCycle(tavrinNode* node, int64_t unixMillis, std::string_view tipHex,
                std::string_view stateRootHex) {
  node->HeartbeatCount++;
  node->LastRelayOK.clear();
  node->LastRelayFailed.clear();
  if (node->LastHeight == std::numeric_limits<int64_t>::max() || node->LastHeight + 1 <= 0) {
    node->LastHeight = 1;
  } else {
    node->LastHeight++;
  }
  node->LastTip = std::string("tavrin-tip-").append(tipHex);
  node->LastStateRoot = std::string("tavrin-state-").append(stateRootHex);
  node->LastNonce = formatNonce(unixMillis, node->HeartbeatCount);
}

void heartbeatAll(Context* ctx, const std::vector<std::string>& relayURLs, tavrinNode* node,
                  const SecretBytes& privateKey, NodeFigures* figures) {
  const auto began = std::chrono::steady_clock::now();
  std::string tip = randomHex(16);
  std::string root = randomHex(16);
  beginCycle(node, nowUnixMillis(), tip, root);
  CycleBodies bodies;
  bool cutShort = false;
  for (size_t i = 0; i < relayURLs.size(); ++i) {
    const std::string& relayURL = relayURLs[i];
    const bool registered = registerNode(ctx, relayURL, *node, &bodies);
    const bool ok = registered && heartbeat(ctx, relayURL, *node, privateKey, &bodies);
    (ok ? node->LastRelayOK : node->LastRelayFailed).push_back(relayURL);
    // A request that fails once a stop is pending was cut off by it, not
    // refused by its relay: counted as a failure, every restart would look
    // like a burst of them to a rate alert.
    const bool stopped = !ok && isCancelled(ctx);
    cutShort = cutShort || stopped;
    if (figures != nullptr && i < figures->Relays.size()) {
      RelayFigures& r = figures->Relays[i];
      if (registered) ++r.RegistrationsAccepted;
      if (!registered && !stopped) ++r.RegistrationFailures;
      if (ok) ++r.HeartbeatsAccepted;
      if (registered && !ok && !stopped) ++r.HeartbeatFailures;
      if (ok) r.LastHeartbeatAccepted = static_cast<double>(nowUnixMillis()) / 1000;
    }
  }
  writeStatus(*node);
  if (figures == nullptr) return;
  // The acceptances it saw still count; the cycle itself did not run to its
  // end, so the figures of a whole cycle stay those of the last one.
  if (cutShort) {
    writeMetrics(*figures, relayURLs);
    return;
  }
  ++figures->Cycles;
  figures->LastCycleEnd = static_cast<double>(nowUnixMillis()) / 1000;
  figures->LastCycleSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  figures->RelaysAccepted = node->LastRelayOK.size();
  writeMetrics(*figures, relayURLs);
}

}  // namespace tavrin
