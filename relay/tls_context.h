// What every TLS connection of the node gets before its handshake: the
// trusted roots, read once per process and shared, and a way of keeping its
// sessions that survives the connection's end.
#pragma once

#include "common/error.h"

namespace tavrin {

// Gives the TLS context `sslCtx` (an OpenSSL SSL_CTX*) the process's store
// of trusted roots, building the store at the first call: the bundle named
// by SSL_CERT_FILE, else the system bundle (skipped when absent), and the
// hashed folders named by SSL_CERT_DIR (colon-separated), else the system
// folder. Fails, on every call, when a bundle that exists, or one that
// SSL_CERT_FILE names, can't be read.
Error attachTrustedRoots(void* sslCtx);

// Has the TLS context `sslCtx` hand the HTTP client's session callback a
// copy of each new session, and of each session resumed, instead of the
// connection's own.
void keepSessionCopies(void* sslCtx);

}  // namespace tavrin
