// A node status record for tests, as the run loop would build it at start.
#pragma once

#include "status/status.h"

namespace tavrin {

// Returns a record with node kel-0123456789ab, public key "pk", commitment
// "hc", started at 2025-03-04T05:06:07Z, files /s.json and /k.json, and no
// cycle run yet.
tavrinNode sampleNode();

}  // namespace tavrin
