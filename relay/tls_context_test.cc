/*
 * Checks, with a copy of the system bundle named by SSL_CERT_FILE and a temporary folder named by
 * SSL_CERT_DIR, that the sources of the trusted roots are looked at no sooner than
 * kRootsCheckInterval after the last look, and that a change is reported only after the bundle is
 * rewritten. It also checks that contexts prepared between changes share one store, told apart by
 * the address each context holds.
 */
#include "relay/tls_context.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <string>

#include "common/file.h"
#include "common/test_util.h"

namespace tavrin {
namespace {

struct ContextDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using Context = std::unique_ptr<SSL_CTX, ContextDeleter>;

// A new connection's context, prepared; it holds the store it was given, so
// that no later store can take that one's address.
Context prepared(TLSState* tls) {
  Context ctx(SSL_CTX_new(TLS_client_method()));
  EXPECT_OK(prepareTLSContext(tls, ctx.get()));
  return ctx;
}

X509_STORE* storeOf(const Context& c) { return SSL_CTX_get_cert_store(c.get()); }

TEST(RefreshTrustedRootsTest, LooksOnceAMinuteAndTellsOnlyAChange) {
  ScopedTempDir dir;
  const std::string bundle = dir.Path + "/roots.pem";
  std::string roots;
  Error readErr;
  ASSERT_EQ(readWholeFile("/etc/ssl/certs/ca-certificates.crt", &roots, &readErr), ReadStatus::Okay)
      << readErr.Message;
  ASSERT_OK(writeWholeFile(bundle, roots));
  ScopedEnv env;
  env.set("SSL_CERT_FILE", bundle.c_str());
  // The folder holds only the bundle written here, so no hashed entry in it changes between looks.
  env.set("SSL_CERT_DIR", dir.Path.c_str());

  TLSState tls;
  EXPECT_FALSE(refreshTrustedRoots(&tls, std::chrono::steady_clock::now())) << "no store yet";
  const Context first = prepared(&tls);
  ASSERT_NE(storeOf(first), nullptr);
  const auto made = std::chrono::steady_clock::now();
  // Checked was set at the first prepare, before `made`, so `made` plus one interval is at least a
  // full interval after that look.
  EXPECT_FALSE(refreshTrustedRoots(&tls, made + kRootsCheckInterval)) << "nothing changed";
  EXPECT_EQ(storeOf(prepared(&tls)), storeOf(first));

  // A root fewer, as a distrusted one goes: rewritten in place.
  ASSERT_OK(writeWholeFile(bundle, roots.substr(0, roots.rfind("-----BEGIN CERTIFICATE-----"))));
  // The last look was at made + 60 s, so made + 119 s is one second short of the interval: nothing
  // is looked at, though the bundle has changed.
  EXPECT_FALSE(refreshTrustedRoots(&tls, made + 2 * kRootsCheckInterval - std::chrono::seconds(1)))
      << "looked again within a minute of the last look";
  EXPECT_TRUE(refreshTrustedRoots(&tls, made + 2 * kRootsCheckInterval));
  const Context second = prepared(&tls);
  // `first` still holds the old store, so the rebuilt one cannot reuse its address and a different
  // pointer shows a new store.
  EXPECT_NE(storeOf(second), storeOf(first));
  EXPECT_FALSE(refreshTrustedRoots(&tls, made + 3 * kRootsCheckInterval));
  EXPECT_EQ(storeOf(prepared(&tls)), storeOf(second));
}

}  // namespace
}  // namespace tavrin
