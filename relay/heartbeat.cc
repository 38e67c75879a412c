#include <sodium.h>

#include <chrono>
#include <cinttypes>
#include <cstring>

#include "common/text.h"
#include "common/time_text.h"
#include "relay/relay.h"

namespace tavrin {

std::string canonicalHeartbeatMessage(std::string_view nodeID, int64_t height,
                                      std::string_view tip, std::string_view stateRoot,
                                      std::string_view timestamp, std::string_view nonce) {
  std::string msg;
  msg.reserve(128 + nodeID.size() + tip.size() + stateRoot.size() + timestamp.size() +
              nonce.size());
  msg.append("KELDRAN_HEARTBEAT_V1\nnode_id=").append(nodeID);
  msg.append("\nheight=").append(std::to_string(height));
  msg.append("\ntip=").append(tip);
  msg.append("\nstate_root=").append(stateRoot);
  msg.append("\ntimestamp=").append(trimSpace(timestamp));
  msg.append("\nnonce=").append(trimSpace(nonce));
  return msg;
}

std::string signMessage(std::string_view message, const SecretBytes& privateKey) {
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), privateKey.data());
  return hexLower(sig, sizeof sig);
}

JSONMap heartbeatPayload(const tavrinNode& node, std::string_view timestamp,
                         std::string_view signature) {
  return {
      {"node_id", JSONValue::text(node.NodeID)},
      {"height", JSONValue::integer(node.LastHeight)},
      {"tip", JSONValue::text(node.LastTip)},
      {"state_root", JSONValue::text(node.LastStateRoot)},
      {"timestamp", JSONValue::text(timestamp)},
      {"nonce", JSONValue::text(node.LastNonce)},
      {"signature", JSONValue::text(signature)},
      {"capabilities", JSONValue::textList(coreCapabilities())},
  };
}

namespace {

// The last heartbeat body made, with everything it was made from. Ed25519
// is deterministic, so heartbeats within the same second of a cycle share
// one signature: it is made, and the body encoded, once for all relays.
struct SignedBody {
  std::string NodeID, Tip, StateRoot, Timestamp, Nonce;
  int64_t Height = 0;
  unsigned char KeyDigest[crypto_generichash_BYTES] = {};
  std::string Body;
};

}  // namespace

bool heartbeat(Context* ctx, const std::string& relayURL, const tavrinNode& node,
               const SecretBytes& privateKey) {
  const auto start = std::chrono::steady_clock::now();
  static SignedBody last;
  const std::string timestamp = nowTimestampText();
  unsigned char digest[crypto_generichash_BYTES];
  crypto_generichash(digest, sizeof digest, privateKey.data(), privateKey.size(), nullptr, 0);
  if (last.Body.empty() || last.Timestamp != timestamp || last.Height != node.LastHeight ||
      last.NodeID != node.NodeID || last.Tip != node.LastTip ||
      last.StateRoot != node.LastStateRoot || last.Nonce != node.LastNonce ||
      sodium_memcmp(last.KeyDigest, digest, sizeof digest) != 0) {
    const std::string message = canonicalHeartbeatMessage(
        node.NodeID, node.LastHeight, node.LastTip, node.LastStateRoot, timestamp, node.LastNonce);
    const std::string signature = signMessage(message, privateKey);
    last.Body = encodeMap(heartbeatPayload(node, timestamp, signature), JSONLayout::Compact);
    last.NodeID = node.NodeID;
    last.Tip = node.LastTip;
    last.StateRoot = node.LastStateRoot;
    last.Timestamp = timestamp;
    last.Nonce = node.LastNonce;
    last.Height = node.LastHeight;
    std::memcpy(last.KeyDigest, digest, sizeof digest);
  }
  return postEncodedJSON(ctx, relayURL + "/api/nodes/heartbeat", last.Body, node.NodeID,
                         "heartbeat", start);
}

}  // namespace tavrin
