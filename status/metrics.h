// The node's figures for a monitor, as a file in the text format that
// Prometheus' node exporter reads from a folder (its textfile collector):
// monitoring without a port of the node's own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// One relay's counts since the node started.
struct RelayFigures {
  uint64_t RegistrationsAccepted = 0;
  uint64_t HeartbeatsAccepted = 0;
  uint64_t RegistrationFailures = 0;  // rejected, or no answer
  uint64_t HeartbeatFailures = 0;
  double LastHeartbeatAccepted = 0;  // Unix seconds; 0: never
};

// What the metrics file tells, kept by the run loop and counted by the cycle.
struct NodeFigures {
  std::string Path;         // the metrics file; "": none is written
  double StartTime = 0;     // Unix seconds
  uint64_t Cycles = 0;      // cycles run to their end
  double LastCycleEnd = 0;  // Unix seconds; 0: none yet
  double LastCycleSeconds = 0;
  uint64_t RelaysAccepted = 0;       // in the last cycle
  std::vector<RelayFigures> Relays;  // one for each relay of the set, in its order
};

// What tavrinnode_build_info labels: which build runs, so that a monitor can tell the
// nodes of a fleet that an upgrade has not reached yet.
struct BuildInfo {
  std::string_view Version;  // 1.1.0, or 1.1.1-dev.3+g... between releases
  std::string_view Commit;   // the source's commit, or "unknown"
};

// The build this process is.
BuildInfo thisBuild();

// Returns the metrics document for `figures` of a node on relays `relayURLs`
// (labelled as the log shows them, with any password masked) of build `build`.
// No sample carries a timestamp, as the textfile collector wants.
std::string encodeMetrics(const NodeFigures& figures, const std::vector<std::string>& relayURLs,
                          const BuildInfo& build);

// Replaces the metrics file at `figures.Path` whole, as the status file is
// (a new one readable by all, 0644 under the umask, as are the folders it
// makes, 0755: it holds nothing secret, and the exporter runs under an
// account of its own). Does nothing for an empty path; failures are ignored
// without a word.
void writeMetrics(const NodeFigures& figures, const std::vector<std::string>& relayURLs);

// Makes the missing folders of the metrics file at `path` as writeMetrics
// would, for whoever must see them before its first write. Failures are left
// to that write.
void makeMetricsFolders(const std::string& path);

}  // namespace tavrin
