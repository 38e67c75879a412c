#include "common/hex.h"

#include <sodium.h>

namespace tavrin {

std::string hexLower(const uint8_t* data, size_t size) {
  std::string out(size * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), data, size);
  out.pop_back();
  return out;
}

Error hexDecode(std::string_view text, Bytes* out) {
  out->clear();
  // libsodium's decoder stops quietly at the first bad character, so the
  // text is checked here to name the fault.
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!digit) return errorf("invalid hex digit 0x%02x at offset %zu", c, i);
  }
  if (text.size() % 2 != 0) return errorf("odd number of hex digits (%zu)", text.size());
  if (text.empty()) return {};
  Bytes bytes(text.size() / 2);
  size_t len = 0;
  if (sodium_hex2bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &len,
                     nullptr) != 0 ||
      len != bytes.size()) {
    return errorf("invalid hex text");
  }
  *out = std::move(bytes);
  return {};
}

}  // namespace tavrin
