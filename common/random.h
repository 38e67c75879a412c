// The secure random source.
#pragma once

#include <cstddef>

namespace tavrin {

// Fills `buf` with `size` bytes from getrandom(2), waiting while the kernel's
// pool is not ready. On failure writes one diagnostic line and ends the
// process with status 1: nothing can go on without secure randomness.
void secureRandomBytes(void* buf, size_t size);

}  // namespace tavrin
