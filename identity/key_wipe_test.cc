// No buffer given back to the heap while a key file is read, rejected or made
// still holds any part of its private key. The binary has an allocator of its
// own that keeps a copy of every block freed while it watches.

#include <malloc.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>

#include "common/file.h"
#include "common/hex.h"
#include "common/test_util.h"
#include "identity/identity.h"

namespace {

bool gWatching = false;
char gFreed[1 << 22];
size_t gFreedSize = 0;

void keepFreed(void* p) {
  if (!gWatching || p == nullptr) return;
  size_t n = std::min(malloc_usable_size(p), sizeof gFreed - gFreedSize);
  memcpy(gFreed + gFreedSize, p, n);
  gFreedSize += n;
}

}  // namespace

void* operator new(size_t n) {
  void* p = malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  keepFreed(p);
  free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }

namespace tavrin {
namespace {

// A key whose seed is unlike anything else in memory.
const std::string kSeedHex = "5eed0123456789abcdef0123456789abcdef0123456789abcdef0123456789ab";
const std::string kKeyHex = kSeedHex + std::string(64, 'c');

// The first window of `width` bytes of `secret` found among the freed
// blocks, or "".
std::string freedPartOf(const std::string& secret, size_t width) {
  for (size_t i = 0; i + width <= secret.size(); ++i) {
    if (memmem(gFreed, gFreedSize, secret.data() + i, width) != nullptr) {
      return secret.substr(i, width);
    }
  }
  return "";
}

struct Watch {
  Watch() {
    gFreedSize = 0;
    gWatching = true;
  }
  ~Watch() { gWatching = false; }
};

TEST(KeyWipeTest, NoFreedBufferHoldsTheKeyOnAnyPath) {
  ScopedTempDir dir;
  const std::string k = kKeyHex;
  struct Case {
    std::string Doc;
    bool Loads;
  } cases[] = {
      {"{\"node_id\":\"n\",\"public_key\":\"p\",\"private_key\":\"" + k + "\"}", true},
      {"{\"node_id\":\"n\",\"public_key\":\"p\",\"private_key\":\" 0x" + k + "\\n\"}", true},
      {"{\"private_key\":\"" + k + "\",\"node_id\":\"n\",\"public_key\":\"p\",\"Private_Key\":\"" +
           k + "\"}",
       true},
      {"{\"node_id\":\"n\",\"public_key\":\"p\",\"private_key\":\"" + k, false},
      {"{\"node_id\":\"n\",\"public_key\":\"p\",\"private_key\":\"" + k + "\"", false},
      {"{\"private_key\":\"" + k + "\",\"node_id\":5}", false},
      {"{\"node_id\":\"n\",\"public_key\":\"p\",\"private_key\":\"" + k + "00\"}", false},
      {"{\"node_id\":\"n\",\"public_key\":\"p\",\"private_key\":\"" + k + "zz\"}", false},
      {"{\"private_key\":\"" + k + "\"}", false},
  };
  const std::string path = dir.Path + "/key.json";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Doc);
    ASSERT_OK(writeWholeFile(path, c.Doc));
    bool loaded;
    {
      nodeKey key;
      SecretBytes priv;
      bool created;
      Watch watch;
      loaded = loadOrCreateNodeKey(path, &key, &priv, &created).ok();
    }
    EXPECT_EQ(loaded, c.Loads);
    EXPECT_EQ(freedPartOf(kKeyHex, 16), "");
  }
}

TEST(KeyWipeTest, NoFreedBufferHoldsANewKey) {
  ScopedTempDir dir;
  const std::string path = dir.Path + "/new/key.json";
  {
    nodeKey key;
    SecretBytes priv;
    bool created;
    Watch watch;
    ASSERT_OK(loadOrCreateNodeKey(path, &key, &priv, &created));
  }
  std::string doc;
  Error err;
  ASSERT_EQ(readWholeFile(path, &doc, &err), ReadStatus::Okay);
  const size_t at = doc.find("\"private_key\": \"") + 16;
  const std::string hex = doc.substr(at, 128);
  Bytes seed;
  ASSERT_OK(hexDecode(hex.substr(0, 64), &seed));
  EXPECT_EQ(freedPartOf(hex, 16), "");
  EXPECT_EQ(freedPartOf(std::string(seed.begin(), seed.end()), 8), "");
}

}  // namespace
}  // namespace tavrin
