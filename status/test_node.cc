#include "status/test_node.h"

namespace tavrin {

tavrinNode sampleNode() {
  tavrinNode n;
  n.NodeID = "kel-0123456789ab";
  n.PublicKey = "pk";
  n.HardwareCommitment = "hc";
  n.StartedAt = "2025-03-04T05:06:07Z";
  n.StatusPath = "/s.json";
  n.KeyPath = "/k.json";
  return n;
}

}  // namespace tavrin
