// Raw key-file bytes to the record or the error.
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "identity/identity.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrin;
  nodeKey key;
  SecretBytes privateKey;
  Error err = parseNodeKey(std::string_view(reinterpret_cast<const char*>(data), size), &key,
                           &privateKey);
  if (err.ok()) {
    TAVRIN_FUZZ_CHECK(privateKey.size() == 64);
    TAVRIN_FUZZ_CHECK(!key.NodeID.empty() && !key.PublicKey.empty());
  } else {
    TAVRIN_FUZZ_CHECK(privateKey.empty() && key.NodeID.empty());
  }
  return 0;
}
