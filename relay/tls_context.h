// What every TLS connection of the node gets before its handshake: the
// trusted roots, read once per change and shared, and a way of keeping its sessions
// that survives the connection's end. For the relay client's own files.
#pragma once

#include <chrono>
#include <memory>

#include "common/error.h"

namespace tavrin {

// What the client's TLS connections share, made at the first of them.
struct TLSShared;
struct TLSSharedDeleter {
  void operator()(TLSShared* t) const;
};
using TLSState = std::unique_ptr<TLSShared, TLSSharedDeleter>;

// Prepares the TLS context `sslCtx` (an OpenSSL SSL_CTX*) of a new
// connection. Gives it the store of trusted roots in `tls`, built at the
// first call from the bundle named by SSL_CERT_FILE, else the system bundle
// (skipped when absent), and the hashed folders named by SSL_CERT_DIR
// (colon-separated), else the system folder (see refreshTrustedRoots). And
// has it hand the HTTP client's session callback a copy of each new
// session, and of each session resumed, instead of the connection's own.
// Fails while a bundle that exists, or one that SSL_CERT_FILE names, can't
// be read. `tls` must outlive every connection made with `sslCtx`.
Error prepareTLSContext(TLSState* tls, void* sslCtx);

// The system's roots change under a running node (a ca-certificates update
// adds a root or removes a distrusted one), and may not be readable yet when
// it starts. Their sources are looked at again this often, each file's
// status without a read, and the store is read again only when they changed.
constexpr std::chrono::seconds kRootsCheckInterval{60};

// Looks at the sources of the store in `tls`, if one was made, when
// kRootsCheckInterval has passed since the last look (`now` is a steady-clock
// time), and builds the store anew from them when they changed or it could
// not be built. Returns true when they changed: every TLS session and
// connection made under the old store must then be forgotten, for none of
// them was verified against the roots there are now.
bool refreshTrustedRoots(TLSState* tls, std::chrono::steady_clock::time_point now);

// True when `verifyResult`, a TLS connection's result of verifying the
// server's certificate (CURLINFO_SSL_VERIFYRESULT), refused it as not valid
// yet.
bool refusedAsNotYetValid(long verifyResult);

}  // namespace tavrin
