// The heartbeat cycle: counters, fresh random values, the relays in turn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/hex.h"
#include "common/secret.h"
#include "status/metrics.h"
#include "status/status.h"

namespace tavrin {

// Returns 2 * `bytes` lowercase hex characters from the secure random source.
std::string randomHex(size_t bytes);

// Returns the nonce text "%019d-%08d" of `unixMillis` and `count`.
std::string formatNonce(int64_t unixMillis, uint64_t count);

// Opens a cycle on `node`: bumps the count and height (the height starts
// again at 1 past the largest signed 64-bit value), empties both relay
// lists, and sets the tip, state root and nonce from the given values.
void beginCycle(tavrinNode* node, int64_t unixMillis, std::string_view tipHex,
                std::string_view stateRootHex);

// Runs one heartbeat cycle over `relayURLs`: registration, then a signed
// heartbeat where it was accepted, sorting each relay into LastRelayOK or
// LastRelayFailed, and writes the status file at the end. With `figures`
// (one RelayFigures for each relay), counts the cycle's outcomes into them
// and then writes the metrics file too; a request that fails once a stop is
// pending is no relay's failure, and a cycle it cuts short is not counted.
void heartbeatAll(Context* ctx, const std::vector<std::string>& relayURLs, tavrinNode* node,
                  const SecretBytes& privateKey, NodeFigures* figures = nullptr);

}  // namespace tavrin
