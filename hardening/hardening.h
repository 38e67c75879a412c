// Process-level protections, set by main: what the process may do, and how
// it keeps its secret from other processes and from crash dumps.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace tavrin {

// Readies the process before anything else runs: opens /dev/null on each
// standard descriptor (0, 1, 2) that is closed, so that no descriptor made
// later takes its number; ignores SIGPIPE, so that a write to a closed pipe
// (the log's) fails instead of ending the node; and makes the process one
// that its own account can neither trace nor read, which leaves no core
// file on a crash. Never fails: a step the system refuses is left out.
void hardenProcess();

// Confines the process for the rest of its life, threads started later
// included: no program can be started, no other process traced, no
// namespace made; and where the kernel offers Landlock, nothing may be
// written but in the folders of `writtenFiles` (the files the node writes
// from now on). A file's missing folders are made now; a symbolic link at
// its path is followed to the file it ends at, and a file that is no
// regular one (a device) is allowed by itself. Reads stay open. What the
// kernel does not offer is left out without a word; Landlock refused by a
// kernel that may have it (a service manager's filter) is one warning line.
// REQUIRES: no other thread runs yet.
void confineProcess(const std::vector<std::string>& writtenFiles);

// The two parts of confineProcess, each false when it could not be set.
// restrictWrites: the Landlock rules on writing. On false, `why` names the
// call that was refused and its error, or is empty when the kernel has no
// Landlock at all (ENOSYS, or EOPNOTSUPP: built in, but off).
// filterSystemCalls: the seccomp filter, with no-new-privileges (false: no
// seccomp, or it was refused).
bool restrictWrites(const std::vector<std::string>& writtenFiles, Error* why = nullptr);
bool filterSystemCalls();

}  // namespace tavrin
