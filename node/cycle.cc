#include "node/cycle.h"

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
                  const SecretBytes& privateKey) {
  std::string tip = randomHex(16);
  std::string root = randomHex(16);
  beginCycle(node, nowUnixMillis(), tip, root);
  CycleBodies bodies;
  for (const std::string& relayURL : relayURLs) {
    bool ok = registerNode(ctx, relayURL, *node, &bodies) &&
              heartbeat(ctx, relayURL, *node, privateKey, &bodies);
    (ok ? node->LastRelayOK : node->LastRelayFailed).push_back(relayURL);
  }
  writeStatus(*node);
}

}  // namespace tavrin
