#include "status/status.h"

#include "common/file.h"
#include "common/json_writer.h"
#include "common/url_text.h"

namespace tavrin {
namespace {

// Only user info can hold a password.
bool holdsUserInfo(const std::vector<std::string>& urls) {
  for (const std::string& u : urls) {
    if (u.find('@') != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> masked(const std::vector<std::string>& urls) {
  std::vector<std::string> out;
  out.reserve(urls.size());
  for (const std::string& u : urls) out.push_back(redactURL(u));
  return out;
}

}  // namespace

std::string encodeNodeStatus(const tavrinNode& node) {
  // The lists are written as they are unless a URL in them may hold a password.
  const bool mask = holdsUserInfo(node.RelayURLs) || holdsUserInfo(node.LastRelayOK) ||
                    holdsUserInfo(node.LastRelayFailed);
  std::vector<std::string> relays, ok, failed;
  if (mask) {
    relays = masked(node.RelayURLs);
    ok = masked(node.LastRelayOK);
    failed = masked(node.LastRelayFailed);
  }
  return encodeRecord(
      {
          {"node_id", JSONValue::text(node.NodeID)},
          {"public_key", JSONValue::text(node.PublicKey)},
          {"hardware_commitment", JSONValue::text(node.HardwareCommitment)},
          {"mode", JSONValue::text(node.Mode)},
          {"started_at", JSONValue::text(node.StartedAt)},
          {"heartbeat_count", JSONValue::unsignedInteger(node.HeartbeatCount)},
          {"last_nonce", JSONValue::text(node.LastNonce)},
          {"last_tip", JSONValue::text(node.LastTip)},
          {"last_state_root", JSONValue::text(node.LastStateRoot)},
          {"last_height", JSONValue::integer(node.LastHeight)},
          {"relay_urls", JSONValue::textList(mask ? relays : node.RelayURLs)},
          {"last_relay_ok", JSONValue::textList(mask ? ok : node.LastRelayOK)},
          {"last_relay_failed", JSONValue::textList(mask ? failed : node.LastRelayFailed)},
          {"status_path", JSONValue::text(node.StatusPath)},
          {"key_path", JSONValue::text(node.KeyPath)},
          {"real_signed_heartbeat", JSONValue::boolean(node.RealSignedHeartbeat)},
      },
      JSONLayout::Indented);
}

void writeStatus(const tavrinNode& node) {
  if (node.StatusPath.empty()) return;
  // The status file is advisory; the next cycle writes it whole again.
  // Readable by the account's group, so that a monitor can be let read it
  // without root; the folder decides who reaches it (0700 when the node
  // makes it, as beside the key).
  (void)replaceWholeFile(node.StatusPath, encodeNodeStatus(node), /*makeParents=*/true, 0640);
}

}  // namespace tavrin
