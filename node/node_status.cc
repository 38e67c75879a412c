#include "node/node_status.h"

#include "common/file.h"
#include "common/json_writer.h"
#include "common/url_text.h"

namespace tavrin {
namespace {

// Returns `urls` as shown: the list itself unless one of them holds a
// password, else `scratch`, filled with the masked texts.
const std::vector<std::string>& shownAll(const std::vector<std::string>& urls,
                                         std::vector<std::string>* scratch) {
  bool same = true;
  for (const std::string& u : urls) {
    if (&shownURL(u) != &u) same = false;
  }
  if (same) return urls;
  scratch->clear();
  scratch->reserve(urls.size());
  for (const std::string& u : urls) scratch->push_back(shownURL(u));
  return *scratch;
}

}  // namespace

std::string encodeNodeStatus(const tavrinNode& node) {
  std::vector<std::string> scratch[3];
  const std::vector<std::string>& relays = shownAll(node.RelayURLs, &scratch[0]);
  const std::vector<std::string>& ok = shownAll(node.LastRelayOK, &scratch[1]);
  const std::vector<std::string>& failed = shownAll(node.LastRelayFailed, &scratch[2]);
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
          {"relay_urls", JSONValue::textList(relays)},
          {"last_relay_ok", JSONValue::textList(ok)},
          {"last_relay_failed", JSONValue::textList(failed)},
          {"status_path", JSONValue::text(node.StatusPath)},
          {"key_path", JSONValue::text(node.KeyPath)},
          {"real_signed_heartbeat", JSONValue::boolean(node.RealSignedHeartbeat)},
      },
      JSONLayout::Indented);
}

void writeStatus(const tavrinNode& node) {
  if (node.StatusPath.empty()) return;
  // The status file is advisory; the next cycle writes it whole again.
  (void)replaceWholeFile(node.StatusPath, encodeNodeStatus(node), /*makeParents=*/true);
}

}  // namespace tavrin
