#include <chrono>

#include "relay/relay.h"

namespace tavrin {

const std::vector<std::string>& coreCapabilities() {
  static const std::vector<std::string> list = {
      "ed25519", "canonical_serialization", "validator_registry", "proposal_rotation",
      "quorum",  "replay_protection",       "persistent_storage"};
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

bool registerNode(Context* ctx, const std::string& relayURL, const tavrinNode& node,
                  CycleBodies* bodies) {
  const auto start = std::chrono::steady_clock::now();
  // The body depends on the node's identity alone: one encoding serves every
  // relay of the cycle.
  if (bodies->Registration.empty()) {
    bodies->Registration = encodeMap(registrationPayload(node), JSONLayout::Compact);
  }
  return postEncodedJSON(ctx, relayURL + "/api/nodes/register", bodies->Registration, node.NodeID,
                         "register", start);
}

}  // namespace tavrin
