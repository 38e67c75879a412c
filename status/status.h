// The node status record: the node's whole running state, and its file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavrin {

constexpr char kNodeMode[] = "background_signed_validator_heartbeat";

// Sixteen fields, in the order of the status file's members.
struct tavrinNode {
  std::string NodeID;
  std::string PublicKey;
  std::string HardwareCommitment;
  std::string Mode = kNodeMode;
  std::string StartedAt;
  uint64_t HeartbeatCount = 0;  // cycles begun by this process
  std::string LastNonce;
  std::string LastTip;
  std::string LastStateRoot;
  int64_t LastHeight = 0;
  std::vector<std::string> RelayURLs;
  std::vector<std::string> LastRelayOK;      // accepted both requests in the last cycle
  std::vector<std::string> LastRelayFailed;  // failed either request in the last cycle
  std::string StatusPath;
  std::string KeyPath;
  bool RealSignedHeartbeat = true;
};

// Returns the status file document: indented, empty lists as null, no
// final newline. URLs are written with any password masked.
std::string encodeNodeStatus(const tavrinNode& node);

// Replaces the status file at `node.StatusPath` whole, as replaceWholeFile
// does: a reader never sees part of it. A new file is 0640 under the umask,
// for a monitor in the account's group; parent folders are made 0700.
// Does nothing for an empty path; every failure is ignored without a word,
// and the next cycle writes it again.
void writeStatus(const tavrinNode& node);

}  // namespace tavrin
