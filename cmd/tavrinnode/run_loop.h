// The node's life after start-up: cycles every period until a stop signal.
#pragma once

#include "common/secret.h"
#include "identity/identity.h"

namespace tavrin {

// Builds the status record, binds SIGINT and SIGTERM, announces the node,
// runs a cycle and the mailbox polls at once and then on every tick.
// Returns the process's exit status: 0 once a stop signal has arrived, 3
// when the run loop cannot go on (the timer or the wait failed). SIGINT and
// SIGTERM stay blocked after it returns, so the process must end then.
int runNode(const nodeKey& key, const SecretBytes& privateKey);

}  // namespace tavrin
