// Lowercase hex for keys, digests, random values and signatures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tavrin {

using Bytes = std::vector<uint8_t>;

// Returns two lowercase hex digits per byte, high nibble first.
std::string hexLower(const uint8_t* data, size_t size);
inline std::string hexLower(const Bytes& data) { return hexLower(data.data(), data.size()); }

// Decodes hex digits of either case into `out`. Fails on an odd length or a
// character that is not a hex digit; `out` is then empty.
Error hexDecode(std::string_view text, Bytes* out);

// Fails as hexDecode does when `text` is not hex; decodes nothing.
Error checkHex(std::string_view text);

// Decodes `text`, which checkHex passed, into the text.size() / 2 bytes at
// `out`, with no copy of them anywhere else (for secrets).
void hexDecodeChecked(std::string_view text, uint8_t* out);

}  // namespace tavrin
