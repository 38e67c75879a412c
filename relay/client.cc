#include "relay/client.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdint.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "build_version.h"  // generated: TAVRIN_VERSION
#include "relay/exchange.h"

namespace tavrin {
namespace {

// libcurl limits a TLS handshake only together with name resolution and
// TCP connect, so the handshake's 10 s limit covers all three.
constexpr long kConnectTimeoutMs = 10000;
constexpr long kMaxIdleSeconds = 90;
// A relay whose name now resolves elsewhere is followed once its connection
// has lived this long and the name's cached answer has run out, within
// about four minutes, whatever the server does.
constexpr long kMaxConnectionLifetimeSeconds = 180;
constexpr long kDNSCacheSeconds = 60;
constexpr size_t kMinConnectionCache = 32;
// Descriptors kept free of cached connections: standard streams, the timer
// and signal descriptors, the service manager's socket, libcurl's wake-up
// pair and resolver, a connection being made, the status file, a folder of
// trusted roots, and room to spare.
constexpr size_t kReservedDescriptors = 32;
// libcurl keeps this many TLS sessions per easy handle, evicting the oldest.
constexpr size_t kSessionsPerHandle = 5;

// A kept connection can die without a word: a router's new address, a NAT
// table lost in a failover, a VPN that reconnects. Probes sent after 5 s of
// silence, one a second, find it dead within 7 s of the last byte received,
// within the wait between two cycles, so the next cycle opens a new one.
// A relay that is merely slow answers the probes from its TCP stack. Data
// left unacknowledged for 7 s (a request written into a dead connection)
// ends the connection as well, and libcurl sends its request again on a new
// one. Once that limit is set the kernel ends an idle connection by it, not
// by the count of probes, which serves until then. libcurl 7.88 has no
// option for the count, so all four are set here.
constexpr int kKeepIdleSeconds = 5;
constexpr int kKeepIntervalSeconds = 1;
constexpr int kKeepProbes = 2;
constexpr unsigned int kUnacknowledgedLimitMs = 7000;

// The scope whose client every exchange uses; null outside one.
HTTPClientScope* gOpenScope = nullptr;

CURLcode onTLSContext(CURL*, void* sslCtx, void* user) {
  SharedClient* c = static_cast<SharedClient*>(user);
  c->TrustError = prepareTLSContext(&c->TLS, sslCtx);
  return c->TrustError.ok() ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

int onSocketMade(void* user, curl_socket_t fd, curlsocktype purpose) {
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  // Failures leave a connection without probes, as it was before.
  const int on = 1;
  (void)setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdleSeconds, sizeof kKeepIdleSeconds);
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepIntervalSeconds,
                   sizeof kKeepIntervalSeconds);
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepProbes, sizeof kKeepProbes);
  static_cast<SharedClient*>(user)->SocketsMade.push_back(fd);
  return CURL_SOCKOPT_OK;
}

// The limit on unacknowledged data is set once the connection is up, so that
// it leaves connecting alone: a SYN unanswered is the connect limit's.
// libcurl names the connection only by its ports here; its socket is the one
// made for this request that has the local port.
int onRequestReady(void* user, char*, char*, int, int localPort) {
  SharedClient* c = static_cast<SharedClient*>(user);
  for (curl_socket_t fd : c->SocketsMade) {
    struct sockaddr_storage addr {};
    socklen_t len = sizeof addr;
    if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &len) != 0) continue;
    int port = -1;
    if (addr.ss_family == AF_INET) {
      port = ntohs(reinterpret_cast<struct sockaddr_in*>(&addr)->sin_port);
    } else if (addr.ss_family == AF_INET6) {
      port = ntohs(reinterpret_cast<struct sockaddr_in6*>(&addr)->sin6_port);
    }
    if (port == localPort) {
      (void)setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &kUnacknowledgedLimitMs,
                       sizeof kUnacknowledgedLimitMs);
    }
  }
  c->SocketsMade.clear();
  return CURL_PREREQFUNC_OK;
}

CURLcode setConstantOptions(SharedClient* c, CURL* e) {
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, option, value);
  };
  set(CURLOPT_ERRORBUFFER, c->ErrorBuffer);
  // Signals are the run loop's: libcurl must neither raise nor catch any.
  set(CURLOPT_NOSIGNAL, 1L);
  // A stop or a deadline must not wait for a name lookup that hangs: the
  // resolver thread is left to finish on its own instead of being joined.
  set(CURLOPT_QUICK_EXIT, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Redirects are followed here, not by libcurl: it would follow 300, 304,
  // 305 and 306 too, keep Content-Type on a GET, and read a redirect's whole
  // body however large.
  set(CURLOPT_FOLLOWLOCATION, 0L);
  // A relay's path is sent as it stands in the relay set: "/../" and "/./"
  // are the relay's to read, not the client's to squash.
  set(CURLOPT_PATH_AS_IS, 1L);
  // A proxy's answer to CONNECT is not the relay's: its head must not reach
  // the header callback, which would take it for the answer.
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  set(CURLOPT_MAXAGE_CONN, kMaxIdleSeconds);
  set(CURLOPT_MAXLIFETIME_CONN, kMaxConnectionLifetimeSeconds);
  set(CURLOPT_DNS_CACHE_TIMEOUT, kDNSCacheSeconds);
  set(CURLOPT_SOCKOPTFUNCTION, onSocketMade);
  set(CURLOPT_SOCKOPTDATA, static_cast<void*>(c));
  set(CURLOPT_PREREQFUNCTION, onRequestReady);
  set(CURLOPT_PREREQDATA, static_cast<void*>(c));
  set(CURLOPT_HEADERFUNCTION, onAnswerHead);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&c->Current));
  set(CURLOPT_WRITEFUNCTION, onAnswerBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&c->Current));
  // The trusted roots come from one shared store (tls_context.h); libcurl
  // must not load its own.
  set(CURLOPT_CAINFO, static_cast<char*>(nullptr));
  set(CURLOPT_CAPATH, static_cast<char*>(nullptr));
  set(CURLOPT_PROXY_CAINFO, static_cast<char*>(nullptr));
  set(CURLOPT_PROXY_CAPATH, static_cast<char*>(nullptr));
  // libcurl would otherwise keep the first store it saw in a cache of its
  // own for a day, and put it back on every later connection, over the one
  // given there: the roots could never follow the system's.
  set(CURLOPT_CA_CACHE_TIMEOUT, 0L);
  set(CURLOPT_SSL_CTX_FUNCTION, onTLSContext);
  set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(c));
  // Proxies are chosen by the node's own rules (proxy.h), request by
  // request; libcurl must not read the variables again by rules of its own.
  set(CURLOPT_PROXY, "");
  set(CURLOPT_NOPROXY, "");
  return rc;
}

Error addHandle(SharedClient* c) {
  Handle h;
  h.Curl.reset(curl_easy_init());
  if (!h.Curl) return errorf("the HTTP client could not start");
  if (CURLcode rc = setConstantOptions(c, h.Curl.get()); rc != CURLE_OK) {
    return errorf("the HTTP client could not start: %s", curl_easy_strerror(rc));
  }
  h.HasConstantOptions = true;
  c->Handles.push_back(std::move(h));
  return Error{};
}

// The multi handle: the caches of connections and DNS answers. Null when
// libcurl can't make it.
Multi makeRequests(size_t maxConnections) {
  Multi m(curl_multi_init());
  if (m) curl_multi_setopt(m.get(), CURLMOPT_MAXCONNECTS, static_cast<long>(maxConnections));
  return m;
}

Error makeClient(size_t maxConnections, std::unique_ptr<SharedClient, SharedClientDeleter>* out) {
  std::unique_ptr<SharedClient, SharedClientDeleter> c(new SharedClient);
  if (c->Global.Code != CURLE_OK) {
    return errorf("the HTTP client could not start: %s", curl_easy_strerror(c->Global.Code));
  }
  c->MaxConnections = maxConnections;
  c->Requests = makeRequests(maxConnections);
  // An empty "Expect:" keeps libcurl from waiting for "100 Continue" before
  // a large body. libcurl would format CURLOPT_USERAGENT anew, with its
  // own printf, for every request: a line of the list costs half as much.
  constexpr const char* kUserAgent = "User-Agent: tavrinnode/" TAVRIN_VERSION;
  bool made = true;
  for (const char* line : {kUserAgent, "Content-Type: application/json", "Expect:"}) {
    curl_slist* list = curl_slist_append(c->PostHeaders.get(), line);
    if (list == nullptr) made = false;
    if (c->PostHeaders.get() == nullptr) c->PostHeaders.reset(list);
  }
  c->GetHeaders.reset(curl_slist_append(nullptr, kUserAgent));
  if (!c->Requests || !made || !c->GetHeaders) return errorf("the HTTP client could not start");
  if (Error err = addHandle(c.get()); !err.ok()) return err;
  c->Proxies = compileProxyRules(proxyEnvFromEnvironment());
  *out = std::move(c);
  return Error{};
}

// Forgets every TLS session and closes every kept connection, after the
// trusted roots changed: none of them was verified against the roots there
// are now, and a resumed session is not verified again. libcurl keeps the
// sessions in the easy handles and the connections in the multi handle, so
// both are made anew; the handles keep their places, and the relays their
// groups. Fails, leaving the client as it was, when libcurl can't make them.
Error startAfresh(SharedClient* c) {
  Multi requests = makeRequests(c->MaxConnections);
  std::vector<Easy> fresh;
  for (size_t i = 0; requests && i < c->Handles.size(); ++i) {
    fresh.emplace_back(curl_easy_init());
    if (!fresh.back()) break;
  }
  if (!requests || fresh.size() < c->Handles.size()) {
    return errorf("the HTTP client could not start afresh");
  }
  detachTransfer(c);
  c->Requests = std::move(requests);  // the old one closes its connections
  for (size_t i = 0; i < fresh.size(); ++i) {
    c->Handles[i] = Handle{};
    c->Handles[i].Curl = std::move(fresh[i]);
  }
  c->SocketsMade.clear();
  return Error{};
}

// The soft limit on open descriptors, as raised at start.
size_t descriptorLimit() {
  struct rlimit lim {};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return static_cast<size_t>(lim.rlim_cur);
}

}  // namespace

CurlGlobal::CurlGlobal() : Code(curl_global_init(CURL_GLOBAL_DEFAULT)) {}

CurlGlobal::~CurlGlobal() {
  if (Code == CURLE_OK) curl_global_cleanup();
}

SharedClient::~SharedClient() {
  if (Attached != nullptr) curl_multi_remove_handle(Requests.get(), Attached->Curl.get());
}

void SharedClientDeleter::operator()(SharedClient* c) const { delete c; }

HTTPClientScope::HTTPClientScope(size_t relayCount) {
  const size_t limit = descriptorLimit();
  const size_t room = limit > kReservedDescriptors ? limit - kReservedDescriptors : 1;
  MaxConnections = std::max<size_t>(1, std::min(std::max(relayCount, kMinConnectionCache), room));
  if (gOpenScope == nullptr) gOpenScope = this;
}

HTTPClientScope::~HTTPClientScope() {
  Client.reset();
  if (gOpenScope == this) gOpenScope = nullptr;
}

Error openClient(SharedClient** client) {
  *client = nullptr;
  if (gOpenScope == nullptr) return errorf("the HTTP client is not open");
  std::unique_ptr<SharedClient, SharedClientDeleter>& made = gOpenScope->Client;
  // Between two exchanges, so that none is cut short and a redirect keeps
  // the roots its exchange began with.
  if (made && refreshTrustedRoots(&made->TLS, std::chrono::steady_clock::now()) &&
      !startAfresh(made.get()).ok()) {
    // The old sessions must go whatever it costs: with the whole client, whose
    // store is read again at the next TLS connection.
    made.reset();
  }
  if (!made) {
    if (Error err = makeClient(gOpenScope->MaxConnections, &made); !err.ok()) return err;
  }
  *client = made.get();
  return Error{};
}

SharedClient* madeClient() { return gOpenScope != nullptr ? gOpenScope->Client.get() : nullptr; }

size_t sessionHandleFor(SharedClient* c, const std::string& origin, bool newOrigin) {
  auto found = c->SessionHandle.find(origin);
  if (found != c->SessionHandle.end()) return found->second;
  if (!newOrigin) return 0;
  const size_t group = c->SessionHandle.size() / kSessionsPerHandle;
  if (group >= c->Handles.size() && !addHandle(c).ok()) return 0;
  c->SessionHandle.emplace(origin, group);
  return group;
}

CURLcode setUpRequest(SharedClient* c, Handle* h, const std::string& url, const std::string& proxy,
                      HTTPMethod method, std::string_view body, long timeoutMs) {
  CURL* e = h->Curl.get();
  if (!h->HasConstantOptions) {
    if (CURLcode rc = setConstantOptions(c, e); rc != CURLE_OK) return rc;
    h->HasConstantOptions = true;
  }
  c->SocketsMade.clear();
  CURLcode rc = curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  if (rc == CURLE_OK) rc = curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeoutMs);
  if (rc == CURLE_OK && proxy != h->ProxyGiven) {
    rc = curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
    h->ProxyGiven = proxy;
  }
  const curl_slist* headers =
      method == HTTPMethod::Post ? c->PostHeaders.get() : c->GetHeaders.get();
  if (rc == CURLE_OK && h->HeadersGiven != headers) {
    rc = curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    h->HeadersGiven = headers;
  }
  if (method == HTTPMethod::Post) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
    if (rc == CURLE_OK) {
      rc = curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    h->MethodIsGet = false;
  } else {
    if (rc == CURLE_OK && !h->MethodIsGet) rc = curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    h->MethodIsGet = true;
  }
  return rc;
}

// libcurl 7.88 counts the requests it sent again on a fresh connection after
// a kept one had died, and gives up past five, but clears the count only in
// curl_easy_reset: a handle kept with its options would, after five such
// deaths in its life, fail every request that meets a closed connection.
// Every such retry makes a new connection, so a handle whose transfer made
// one is reset (its TLS sessions stay) and given its options again.
void detachTransfer(SharedClient* c) {
  Handle* h = c->Attached;
  if (h == nullptr) return;
  long connects = 0;
  curl_easy_getinfo(h->Curl.get(), CURLINFO_NUM_CONNECTS, &connects);
  curl_multi_remove_handle(c->Requests.get(), h->Curl.get());
  c->Attached = nullptr;
  if (connects == 0) return;
  curl_easy_reset(h->Curl.get());
  h->HasConstantOptions = false;
  h->HeadersGiven = nullptr;
  h->MethodIsGet = false;
  h->ProxyGiven.clear();
}

bool descriptorsExhausted() {
  constexpr int kFew = 4;
  int fds[kFew];
  int made = 0;
  bool exhausted = false;
  for (; made < kFew; ++made) {
    fds[made] = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    if (fds[made] < 0) {
      exhausted = errno == EMFILE || errno == ENFILE;
      break;
    }
  }
  for (int i = 0; i < made; ++i) close(fds[i]);
  return exhausted;
}

}  // namespace tavrin
