// The node's life after start-up: cycles every period until a stop signal.
#pragma once

#include "common/hex.h"
#include "identity/identity.h"

namespace tavrin {

// Builds the status record, binds SIGINT and SIGTERM, announces the node,
// runs a cycle and the mailbox polls at once and then on every tick, and
// returns the process's exit status once a stop signal has arrived.
int runNode(const nodeKey& key, const Bytes& privateKey);

}  // namespace tavrin
