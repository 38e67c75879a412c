#include <chrono>

#include "relay/relay.h"

namespace tavrin {

const std::vector<std::string>& coreCapabilities() {
  static const std::vector<std::string> list = {
      "ed25519",           "canonical_serialization", "validator_registry", "proposal_rotation",
      "quorum",            "replay_protection",       "persistent_storage"};
  return list;
}

JSONMap registrationPayload(const tavrinNode& node) {
  return {
      {"publicId", JSONValue::text(node.NodeID)},
      {"public_key", JSONValue::text(node.PublicKey)},
      {"mode", JSONValue::text("public-validator")},
      {"role", JSONValue::text("validator_candidate")},
      {"network", JSONValue::text("mainnet")},
      {"endpoint", JSONValue::text("")},
      {"capabilities", JSONValue::textList(coreCapabilities())},
      {"background", JSONValue::boolean(true)},
      {"hardware_commitment", JSONValue::text(node.HardwareCommitment)},
  };
}

bool registerNode(Context* ctx, const std::string& relayURL, const tavrinNode& node) {
  const auto start = std::chrono::steady_clock::now();
  // The body depends on the node's identity alone, so one encoding serves
  // every relay of every cycle while the identity stays the same.
  static std::string nodeID, publicKey, commitment, body;
  if (body.empty() || nodeID != node.NodeID || publicKey != node.PublicKey ||
      commitment != node.HardwareCommitment) {
    body = encodeMap(registrationPayload(node), JSONLayout::Compact);
    nodeID = node.NodeID;
    publicKey = node.PublicKey;
    commitment = node.HardwareCommitment;
  }
  return postEncodedJSON(ctx, relayURL + "/api/nodes/register", body, node.NodeID, "register",
                         start);
}

}  // namespace tavrin
