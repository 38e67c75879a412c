// An LD_PRELOAD library for tests/e2e/test_teardown.py: says on descriptor 2
// whether the HTTP client's handles are cleaned up before the TLS library's
// own clean-up at exit, or after it, when they would use what it has freed.

#include <dlfcn.h>
#include <unistd.h>

#include <cstring>

namespace {

bool gTLSCleanedUp = false;

void say(const char* text) { (void)!write(2, text, strlen(text)); }

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// OpenSSL registers this with atexit, so that it runs once main has returned.
extern "C" void OPENSSL_cleanup(void) {
  gTLSCleanedUp = true;
  if (auto real = next<void (*)()>("OPENSSL_cleanup")) real();
}

extern "C" int curl_multi_cleanup(void* multi) {
  say(gTLSCleanedUp ? "teardown probe: HTTP client cleaned up after the TLS library\n"
                    : "teardown probe: HTTP client cleaned up before the TLS library\n");
  auto real = next<int (*)(void*)>("curl_multi_cleanup");
  return real != nullptr ? real(multi) : 0;
}
