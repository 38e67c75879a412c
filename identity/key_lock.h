// The lock that lets one node at a time run on a key file: two nodes on one
// identity would send heartbeats under one node ID, each with its own height.
#pragma once

#include <string>

#include "common/error.h"
#include "common/fd.h"

namespace tavrin {

// The descriptors whose flock(2) locks a running node holds for its whole
// life; the kernel drops them when the process ends, however it ends.
struct KeyLock {
  UniqueFD LockFile;  // the lock file beside the key file, when it could be had
  UniqueFD KeyFile;   // the key file itself
};

enum class LockOutcome {
  Held,         // at least one of the two locks is held
  Busy,         // another process holds one of them: another node runs
  Unavailable,  // neither could be taken, for a reason other than another node
};

// Returns the lock file of the key file at `keyPath`: beside the file that
// the chain of symbolic links at `keyPath` ends at, named after it with
// ".lock" added, so that every path to one key file names one lock file.
// Fails as resolveSymlinks does.
Error lockFilePath(const std::string& keyPath, std::string* lockPath);

// Takes the exclusive locks of the key file at `keyPath` without waiting:
// one on its lock file (made 0600 under the umask when absent, and never
// removed), which outlives a key file replaced by a rename, and one on the
// key file itself, which outlives a lock file removed, or one that can't be
// made where the folder takes no new file. Held: `lock` holds them until it
// is destroyed. Busy: another process holds either, and `lock` is empty.
// Unavailable: `err` says why neither could be taken.
LockOutcome lockKeyFile(const std::string& keyPath, KeyLock* lock, Error* err);

}  // namespace tavrin
