/*
 * Builds and posts a node's signed heartbeat. canonicalHeartbeatMessage lays the node's state out
 * as newline-separated key=value text, and signMessage signs that text with the node's private
 * key. heartbeatPayload sends the same fields in JSON beside the signature. heartbeat keeps the
 * encoded body in CycleBodies and builds and signs a new one only when the timestamp text has
 * changed.
 */
#include <sodium.h>

#include <chrono>
#include <cinttypes>
#include <utility>

#include "common/text.h"
#include "common/time_text.h"
#include "relay/relay.h"

namespace tavrin {

std::string canonicalHeartbeatMessage(std::string_view nodeID, int64_t height, std::string_view tip,
                                      std::string_view stateRoot, std::string_view timestamp,
                                      std::string_view nonce) {
  std::string msg;
  // 128 covers the fixed labels (72 characters) and a height of up to 20 digits, so the appends
  // below do not need to reallocate.
  msg.reserve(128 + nodeID.size() + tip.size() + stateRoot.size() + timestamp.size() +
              nonce.size());
  msg.append("KELDRAN_HEARTBEAT_V1\nnode_id=").append(nodeID);
  msg.append("\nheight=").append(std::to_string(height));
  msg.append("\ntip=").append(tip);
  msg.append("\nstate_root=").append(stateRoot);
  // Timestamp and nonce are trimmed before they are signed, so spaces around them never change the
  // signed text.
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

bool heartbeat(Context* ctx, const std::string& relayURL, const tavrinNode& node,
               const SecretBytes& privateKey, CycleBodies* bodies) {
  // Taken before any signing or encoding, so the request deadline also counts the time spent
  // building the body.
  const auto start = std::chrono::steady_clock::now();
  std::string timestamp = nowTimestampText();
  // The body is rebuilt only when none is cached or the timestamp text differs from the one it was
  // signed with. Repeated heartbeats within one timestamp send the same bytes.
  if (bodies->Heartbeat.empty() || bodies->HeartbeatTimestamp != timestamp) {
    const std::string message = canonicalHeartbeatMessage(
        node.NodeID, node.LastHeight, node.LastTip, node.LastStateRoot, timestamp, node.LastNonce);
    const std::string signature = signMessage(message, privateKey);
    bodies->Heartbeat =
        encodeMap(heartbeatPayload(node, timestamp, signature), JSONLayout::Compact);
    bodies->HeartbeatTimestamp = std::move(timestamp);
  }
  return postEncodedJSON(ctx, relayURL + "/api/nodes/heartbeat", bodies->Heartbeat, node.NodeID,
                         "heartbeat", start);
}

}  // namespace tavrin
