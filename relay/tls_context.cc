#include "relay/tls_context.h"

#include <errno.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "relay/root_sources.h"

namespace tavrin {

namespace {

struct StoreDeleter {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};

}  // namespace

struct TLSShared {
  RootSources Sources;
  std::string SourcesSeen;  // how they looked when the store was built
  std::chrono::steady_clock::time_point Checked;
  std::unique_ptr<X509_STORE, StoreDeleter> Store;
  Error Err;  // why TLS can't be trusted at all
  // libcurl's callback for a new session, which the copies go to.
  int (*KeepSession)(SSL*, SSL_SESSION*) = nullptr;
};

namespace {

std::string lastTLSError() {
  unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  if (e == 0) return "no certificate found in it";
  char text[256];
  ERR_error_string_n(e, text, sizeof text);
  return text;
}

// libcurl rebuilds a connection's store for every new TLS connection once a
// CA folder is set (about 30 ms of CPU for the system's 140 roots), and a CA
// blob is parsed anew each time as well; its own store cache holds only a
// bundle file. One store built here and shared by reference serves a bundle,
// folders or both, and lets a folder work where no bundle exists.
void build(TLSShared* t) {
  t->Err = Error{};
  t->Store.reset(X509_STORE_new());
  if (!t->Store) {
    t->Err = errorf("the store of trusted roots could not be made");
    return;
  }
  const RootSources& r = t->Sources;
  const char* file = r.File.c_str();
  struct stat st {};
  // A minimal system may not have the bundle yet; its folder may still hold roots.
  if (!r.File.empty() && (r.FileNamed || ::stat(file, &st) == 0 || errno != ENOENT)) {
    if (X509_STORE_load_file(t->Store.get(), file) != 1) {
      t->Err = errorf("error setting certificate file: %s (%s)", file, lastTLSError().c_str());
    }
  }
  if (!r.Folders.empty()) {
    X509_LOOKUP* lookup = X509_STORE_add_lookup(t->Store.get(), X509_LOOKUP_hash_dir());
    if (lookup == nullptr ||
        X509_LOOKUP_add_dir(lookup, r.Folders.c_str(), X509_FILETYPE_PEM) != 1) {
      t->Err = errorf("error setting certificate path: %s (%s)", r.Folders.c_str(),
                      lastTLSError().c_str());
    }
  }
  // The verification flags libcurl would have set on a store of its own.
  X509_STORE_set_flags(t->Store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  ERR_clear_error();
}

// libcurl keeps the very session object its connection holds. When it frees
// a connection without a TLS shutdown, as it does with an HTTP/2 connection
// the server has closed, OpenSSL marks that object as not to be resumed, and
// the session offered to the next connection goes unused: a full handshake
// in every cycle. A copy is not the connection's, and stays resumable.
// Returns 0 in every case: the session passed in stays OpenSSL's to free.
int keepCopyOfSession(SSL* ssl, SSL_SESSION* session) {
  // The context's own data slot is the node's: libcurl keeps its state in
  // the connection's (SSL_set_ex_data), never in the context's.
  auto* t = static_cast<TLSShared*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  if (t == nullptr || t->KeepSession == nullptr) return 0;
  SSL_SESSION* copy = SSL_SESSION_dup(session);
  if (copy == nullptr) return 0;
  if (t->KeepSession(ssl, copy) == 0) SSL_SESSION_free(copy);
  return 0;
}

// A resumed handshake runs on the session libcurl offered, its own object,
// and under TLS 1.2 brings no new one to replace it: without a copy handed
// over here, every other cycle would start with a full handshake.
void onHandshakeEvent(const SSL* ssl, int where, int) {
  if ((where & SSL_CB_HANDSHAKE_DONE) == 0 || SSL_session_reused(ssl) != 1) return;
  SSL* s = const_cast<SSL*>(ssl);
  SSL_SESSION* resumed = SSL_get_session(s);
  if (resumed != nullptr) keepCopyOfSession(s, resumed);
}

void keepSessionCopies(TLSShared* t, SSL_CTX* ctx) {
  auto* keep = SSL_CTX_sess_get_new_cb(ctx);
  if (keep == nullptr || keep == keepCopyOfSession) return;
  t->KeepSession = keep;
  SSL_CTX_set_app_data(ctx, t);
  SSL_CTX_sess_set_new_cb(ctx, keepCopyOfSession);
  if (SSL_CTX_get_info_callback(ctx) == nullptr) SSL_CTX_set_info_callback(ctx, onHandshakeEvent);
}

}  // namespace

void TLSSharedDeleter::operator()(TLSShared* t) const { delete t; }

Error prepareTLSContext(TLSState* tls, void* sslCtx) {
  if (!*tls) {
    tls->reset(new TLSShared);
    TLSShared* t = tls->get();
    t->Sources = rootSourcesFromEnvironment();
    // Looked at before the store is read: a change in between shows at the
    // next look, never goes unseen.
    t->SourcesSeen = describeRootSources(t->Sources);
    t->Checked = std::chrono::steady_clock::now();
    build(t);
  }
  TLSShared* t = tls->get();
  SSL_CTX* ctx = static_cast<SSL_CTX*>(sslCtx);
  keepSessionCopies(t, ctx);
  if (!t->Err.ok()) return t->Err;
  SSL_CTX_set1_cert_store(ctx, t->Store.get());
  return Error{};
}

bool refreshTrustedRoots(TLSState* tls, std::chrono::steady_clock::time_point now) {
  TLSShared* t = tls->get();
  if (t == nullptr || now - t->Checked < kRootsCheckInterval) return false;
  t->Checked = now;
  std::string seen = describeRootSources(t->Sources);
  const bool changed = seen != t->SourcesSeen;
  // A store that failed is tried again; no session could be made under it.
  if (changed || !t->Err.ok()) {
    t->SourcesSeen = std::move(seen);
    build(t);
  }
  return changed;
}

bool refusedAsNotYetValid(long verifyResult) {
  return verifyResult == X509_V_ERR_CERT_NOT_YET_VALID;
}

}  // namespace tavrin
