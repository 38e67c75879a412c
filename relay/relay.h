// The requests the node sends to relays: registration, signed heartbeat
// and mailbox poll, all through the shared exchange of exchange.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/hex.h"
#include "common/json_writer.h"
#include "common/secret.h"
#include "relay/exchange.h"
#include "status/status.h"

namespace tavrin {

// The seven capabilities the node announces, in their fixed order.
const std::vector<std::string>& coreCapabilities();

// Returns the registration payload for `node` (borrows its texts).
JSONMap registrationPayload(const tavrinNode& node);

// What a cycle keeps from one relay to the next: request bodies that would
// come out the same. A cycle starts with an empty one, as its values are new.
struct CycleBodies {
  std::string Registration;  // made at the cycle's first registration
  // Ed25519 is deterministic, so the heartbeats of a cycle sent within the
  // same second share one signature: signed, and the body encoded, once.
  std::string HeartbeatTimestamp;
  std::string Heartbeat;
};

// Registers the node with the relay at base URL `relayURL`; reads NodeID,
// PublicKey and HardwareCommitment of `node`, or takes the body kept in
// `bodies` for this cycle. True when the relay accepted.
bool registerNode(Context* ctx, const std::string& relayURL, const tavrinNode& node,
                  CycleBodies* bodies);

// Returns the text a heartbeat signature covers: seven lines joined by
// line feeds, `timestamp` and `nonce` trimmed of white space.
std::string canonicalHeartbeatMessage(std::string_view nodeID, int64_t height, std::string_view tip,
                                      std::string_view stateRoot, std::string_view timestamp,
                                      std::string_view nonce);

// Returns the Ed25519 signature of `message` as 128 lowercase hex
// characters, made with the 64 stored bytes of `privateKey` as they are.
// REQUIRES: privateKey.size() == 64.
std::string signMessage(std::string_view message, const SecretBytes& privateKey);

// Returns the heartbeat payload for `node`'s last cycle values (borrows
// its texts and the given ones).
JSONMap heartbeatPayload(const tavrinNode& node, std::string_view timestamp,
                         std::string_view signature);

// Sends the relay a heartbeat over the record's last cycle values, signed
// with `privateKey` and stamped now, or the body kept in `bodies` when it was
// signed in this same second of the cycle. True when the relay accepted.
bool heartbeat(Context* ctx, const std::string& relayURL, const tavrinNode& node,
               const SecretBytes& privateKey, CycleBodies* bodies);

// Returns `text` escaped as a URL query component: letters, digits and
// "-_.~" as they are, a space as "+", every other byte as %XX (upper case).
std::string queryEscape(std::string_view text);

// Asks the relay for the node's mailbox and logs the answer's status.
void pollMailbox(Context* ctx, const std::string& relayURL, const std::string& nodeID);

// Polls every relay of `relayURLs` in order.
void pollMailboxAll(Context* ctx, const std::vector<std::string>& relayURLs,
                    const std::string& nodeID);

}  // namespace tavrin
