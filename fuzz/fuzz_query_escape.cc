// Query escaping: only the allowed characters come out, and it decodes back.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "relay/relay.h"

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower case is never written
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string out = tavrin::queryEscape(in);
  std::string back;
  for (size_t i = 0; i < out.size(); ++i) {
    char c = out[i];
    if (c == '%') {
      TAVRIN_FUZZ_CHECK(i + 2 < out.size());
      int hi = hexValue(out[i + 1]), lo = hexValue(out[i + 2]);
      TAVRIN_FUZZ_CHECK(hi >= 0 && lo >= 0);
      back.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+') {
      back.push_back(' ');
    } else {
      bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                   c == '-' || c == '_' || c == '.' || c == '~';
      TAVRIN_FUZZ_CHECK(plain);
      back.push_back(c);
    }
  }
  TAVRIN_FUZZ_CHECK(back == in);
  return 0;
}
