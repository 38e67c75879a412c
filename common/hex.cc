#include "common/hex.h"

#include <sodium.h>

namespace tavrin {

std::string hexLower(const uint8_t* data, size_t size) {
  std::string out(size * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), data, size);
  out.pop_back();
  return out;
}

Error checkHex(std::string_view text) {
  // libsodium's decoder stops quietly at the first bad character, so the
  // text is checked here to name the fault.
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!digit) return errorf("invalid hex digit 0x%02x at offset %zu", c, i);
  }
  if (text.size() % 2 != 0) return errorf("odd number of hex digits (%zu)", text.size());
  return {};
}

void hexDecodeChecked(std::string_view text, uint8_t* out) {
  if (text.empty()) return;
  (void)sodium_hex2bin(out, text.size() / 2, text.data(), text.size(), nullptr, nullptr,
                       nullptr);  // cannot fail on checked text: every digit is taken
}

Error hexDecode(std::string_view text, Bytes* out) {
  out->clear();
  if (Error err = checkHex(text); !err.ok()) return err;
  Bytes bytes(text.size() / 2);
  hexDecodeChecked(text, bytes.data());
  *out = std::move(bytes);
  return {};
}

}  // namespace tavrin
