// What every TLS connection of the node gets before its handshake: the
// trusted roots, read once per change and shared, and a way of keeping its sessions
// that survives the connection's end. For the relay client's own files.
#pragma once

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
// (colon-separated), else the system folder; and built anew at the first
// call a minute or more after the last look at those sources, when they
// changed or the store could not be built. And has it hand the HTTP client's
// session callback a copy of each new session, and of each session resumed,
// instead of the connection's own. Fails while a bundle that exists, or one
// that SSL_CERT_FILE names, can't be read. `tls` must outlive every
// connection made with `sslCtx`.
Error prepareTLSContext(TLSState* tls, void* sslCtx);

}  // namespace tavrin
