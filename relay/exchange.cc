#include "relay/exchange.h"

#include <curl/curl.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/log.h"
#include "relay/proxy.h"
#include "relay/status_text.h"
#include "relay/tls_context.h"
#include "relay/url_check.h"

namespace tavrin {
namespace {

using Clock = std::chrono::steady_clock;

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
// Checked endpoints and shown URLs are kept for the relay set's URLs; past
// this many, new ones are worked out afresh each time instead.
constexpr size_t kMaxRememberedURLs = 1 << 16;
// An answer's body is read and dropped, so that its connection can carry the
// next request, only while it is small and arrives at once.
constexpr curl_off_t kMaxDrainBytes = 64 * 1024;
constexpr std::chrono::seconds kMaxDrainTime{1};
// An upper bound only: libcurl wakes earlier for its own timers.
constexpr int kPollMs = 1000;
// libcurl's clock may run a little apart from ours; a timeout this close to
// the deadline is the deadline's, not the connect limit's.
constexpr std::chrono::milliseconds kDeadlineSlack{100};

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct HeaderListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct URLHandleDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlTextDeleter {
  void operator()(char* p) const { curl_free(p); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;
using URLHandle = std::unique_ptr<CURLU, URLHandleDeleter>;
using CurlText = std::unique_ptr<char, CurlTextDeleter>;

struct GlobalInit {
  CURLcode RC;
  GlobalInit() : RC(curl_global_init(CURL_GLOBAL_DEFAULT)) {}
  ~GlobalInit() {
    if (RC == CURLE_OK) curl_global_cleanup();
  }
  GlobalInit(const GlobalInit&) = delete;
  GlobalInit& operator=(const GlobalInit&) = delete;
};

// What the callbacks learn about one request's answer.
struct Answer {
  CURL* Easy = nullptr;
  std::string StatusLine;  // of the head being read, line end included
  std::string Location;
  bool LocationSeen = false;
  bool HeadDone = false;  // the head that ends this request's answer arrived
  bool Redirect = false;  // ... and it is a redirect to follow
  int Code = 0;
  Clock::time_point HeadAt;
  curl_off_t BodyBytes = 0;   // dropped so far
  bool TransferDone = false;  // libcurl has finished with the request
};

// Endpoint URLs come from the relay set and repeat every cycle: each is
// checked, encoded and placed once. A thousand relays make three thousand
// endpoints, so an entry keeps only what differs from the URL as given.
struct CheckedURL {
  EndpointCheck Check = EndpointCheck::Ok;
  uint32_t HandleIndex = 0;
  // The fault (when not Ok), or the sendable form when it differs.
  std::unique_ptr<std::string> Detail;
  std::unique_ptr<std::string> Proxy;  // none: a direct connection
};

// One easy handle and what was last set on it, so that only what changes
// between requests is set again.
struct Handle {
  Easy Curl;
  bool Ready = false;  // has its constant options
  const void* Headers = nullptr;
  bool Get = false;
  std::string Proxy;  // "": none
};

// The process-wide client: one multi handle holding the caches of
// connections and DNS answers, and easy handles that every request reuses.
// libcurl keeps the TLS sessions in the easy handle, a few per handle, so
// the relay set's HTTPS origins are spread over handles in groups of that
// size: each relay host keeps its session for the next cycle (a redirect
// stays on the handle of the URL it came from). Members are destroyed in
// reverse order, so libcurl's global state goes last.
struct SharedClient {
  GlobalInit Global;
  std::unique_ptr<CURLM, MultiDeleter> Multi;
  HeaderList PostHeaders;      // User-Agent, "Content-Type: application/json", no "Expect"
  HeaderList GetHeaders;       // User-Agent
  std::deque<Handle> Handles;  // never moved: Attached points into it
  std::unordered_map<std::string, size_t> SessionHandle;  // HTTPS origin -> handle
  std::unordered_map<std::string, CheckedURL> Checked;    // by endpoint as given
  Handle* Attached = nullptr;  // in Multi, its last transfer not yet closed
  ProxyRules Proxies;
  Clock::time_point Deadline;  // of the exchange under way
  // Given to libcurl by address, so they live as long as the handles.
  Answer Current;
  char ErrorBuffer[CURL_ERROR_SIZE] = {};
  Error TrustError;  // why the last TLS connection had no trusted roots

  ~SharedClient() {
    if (Attached != nullptr) curl_multi_remove_handle(Multi.get(), Attached->Curl.get());
  }
};

size_t gConnectionCache = kMinConnectionCache;

std::unique_ptr<SharedClient>& clientSlot() {
  static std::unique_ptr<SharedClient> slot;
  return slot;
}

bool isFollowedRedirect(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// Returns the value of header line `line` when its name is `name` (ASCII
// letter case ignored), without surrounding blanks and line end.
bool headerValue(std::string_view line, std::string_view name, std::string_view* value) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    if (c != name[i]) return false;
  }
  std::string_view v = line.substr(name.size() + 1);
  v = v.substr(0, v.find_last_not_of(" \t\r\n") + 1);  // npos + 1 == 0: all blank
  size_t first = v.find_first_not_of(" \t");
  *value = first == std::string_view::npos ? std::string_view() : v.substr(first);
  return true;
}

// Decides at the end of each head: 1xx heads are skipped; at any other head
// the answer's outcome is known. A body announced as too large to drain is
// cut off right there; any other goes on to be dropped by onBody.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  Answer* a = static_cast<Answer*>(user);
  const size_t len = size * count;
  std::string_view line(data, len);
  if (a->HeadDone) return len;
  if (line.starts_with("HTTP/")) {
    a->StatusLine.assign(line);
    a->Location.clear();
    a->LocationSeen = false;
    return len;
  }
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(a->Easy, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200) return len;
    a->HeadDone = true;
    a->Code = static_cast<int>(code);
    a->Redirect = isFollowedRedirect(a->Code) && !a->Location.empty();
    curl_off_t length = -1;
    curl_easy_getinfo(a->Easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    return length > kMaxDrainBytes ? 0 : len;
  }
  std::string_view value;
  if (!a->LocationSeen && headerValue(line, "location", &value)) {
    a->Location.assign(value);
    a->LocationSeen = true;
  }
  return len;
}

// Drops the body unread, and cuts it off once it grows too large.
size_t onBody(char*, size_t size, size_t count, void* user) {
  Answer* a = static_cast<Answer*>(user);
  const size_t len = size * count;
  if (!a->HeadDone) return 0;
  a->BodyBytes += static_cast<curl_off_t>(len);
  return a->BodyBytes > kMaxDrainBytes ? 0 : len;
}

CURLcode onTLSContext(CURL*, void* sslCtx, void* user) {
  SharedClient* c = static_cast<SharedClient*>(user);
  c->TrustError = attachTrustedRoots(sslCtx);
  keepSessionCopies(sslCtx);
  return c->TrustError.ok() ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

// The soft limit on open descriptors, as raised at start.
size_t descriptorLimit() {
  struct rlimit lim {};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return static_cast<size_t>(lim.rlim_cur);
}

// Whether the process has (almost) no descriptor left: libcurl reports a
// failed socket or resolver pair only as a failed connection.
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

CURLcode setConstantOptions(SharedClient* c, CURL* e) {
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, option, value);
  };
  set(CURLOPT_ERRORBUFFER, c->ErrorBuffer);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_QUICK_EXIT, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_PATH_AS_IS, 1L);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  set(CURLOPT_MAXAGE_CONN, kMaxIdleSeconds);
  set(CURLOPT_MAXLIFETIME_CONN, kMaxConnectionLifetimeSeconds);
  set(CURLOPT_DNS_CACHE_TIMEOUT, kDNSCacheSeconds);
  set(CURLOPT_HEADERFUNCTION, onHeader);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&c->Current));
  set(CURLOPT_WRITEFUNCTION, onBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&c->Current));
  // The trusted roots come from one shared store (tls_context.h); libcurl
  // must not load its own.
  set(CURLOPT_CAINFO, static_cast<char*>(nullptr));
  set(CURLOPT_CAPATH, static_cast<char*>(nullptr));
  set(CURLOPT_PROXY_CAINFO, static_cast<char*>(nullptr));
  set(CURLOPT_PROXY_CAPATH, static_cast<char*>(nullptr));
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
  h.Ready = true;
  c->Handles.push_back(std::move(h));
  return Error{};
}

Error openClient(SharedClient** out) {
  std::unique_ptr<SharedClient>& slot = clientSlot();
  if (!slot) {
    auto c = std::make_unique<SharedClient>();
    if (c->Global.RC != CURLE_OK) {
      return errorf("the HTTP client could not start: %s", curl_easy_strerror(c->Global.RC));
    }
    c->Multi.reset(curl_multi_init());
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
    if (!c->Multi || !made || !c->GetHeaders) return errorf("the HTTP client could not start");
    if (Error err = addHandle(c.get()); !err.ok()) return err;
    c->Proxies = compileProxyRules(proxyEnvFromEnvironment());
    curl_multi_setopt(c->Multi.get(), CURLMOPT_MAXCONNECTS, static_cast<long>(gConnectionCache));
    slot = std::move(c);
  }
  *out = slot.get();
  return Error{};
}

// Ends the last transfer, if one is still attached; the caches stay. A
// transfer that has not finished takes its connection with it.
//
// libcurl 7.88 counts the requests it sent again on a fresh connection after
// a kept one had died, and gives up past five, but clears the count only in
// curl_easy_reset: a handle kept with its options would, after five such
// deaths in its life, fail every request that meets a closed connection.
// Every such retry makes a new connection, so a handle whose transfer made
// one is reset (its TLS sessions stay) and given its options again.
void closeTransfer(SharedClient* c) {
  Handle* h = c->Attached;
  if (h == nullptr) return;
  long connects = 0;
  curl_easy_getinfo(h->Curl.get(), CURLINFO_NUM_CONNECTS, &connects);
  curl_multi_remove_handle(c->Multi.get(), h->Curl.get());
  c->Attached = nullptr;
  if (connects == 0) return;
  curl_easy_reset(h->Curl.get());
  h->Ready = false;
  h->Headers = nullptr;
  h->Get = false;
  h->Proxy.clear();
}

bool sameText(const CurlText& a, const CurlText& b) {
  if (!a || !b) return !a && !b;
  return std::string_view(a.get()) == std::string_view(b.get());
}

bool sameTextFolded(const CurlText& a, const CurlText& b) {
  if (!a || !b) return !a && !b;
  return strcasecmp(a.get(), b.get()) == 0;
}

CurlText urlPart(CURLU* u, CURLUPart part, unsigned int flags = 0) {
  char* p = nullptr;
  if (curl_url_get(u, part, &p, flags) != CURLUE_OK) return nullptr;
  return CurlText(p);
}

// Finds where a request for `url` goes: the handle whose TLS sessions it
// shares (one per group of HTTPS origins, the first one for everything else,
// and should a new handle fail to start) and, when `proxy` is given, the
// proxy it goes through ("" for none). `newOrigin`: an HTTPS origin not yet
// placed gets a handle of its own group (else it shares the first).
void placeURL(SharedClient* c, const std::string& url, bool newOrigin, size_t* index,
              std::string* proxy) {
  *index = 0;
  if (proxy != nullptr) proxy->clear();
  URLHandle u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return;
  CurlText scheme = urlPart(u.get(), CURLUPART_SCHEME);
  CurlText host = urlPart(u.get(), CURLUPART_HOST);
  CurlText port = urlPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return;
  std::string_view bare = host.get();
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') {
    bare = bare.substr(1, bare.size() - 2);
  }
  if (proxy != nullptr) *proxy = proxyFor(c->Proxies, scheme.get(), bare, atoi(port.get()));
  if (strcasecmp(scheme.get(), "https") != 0) return;
  std::string origin(host.get());
  for (char& ch : origin) {
    if (ch >= 'A' && ch <= 'Z') ch += 'a' - 'A';
  }
  origin.append(":").append(port.get());
  auto found = c->SessionHandle.find(origin);
  if (found != c->SessionHandle.end()) {
    *index = found->second;
    return;
  }
  if (!newOrigin) return;
  const size_t group = c->SessionHandle.size() / kSessionsPerHandle;
  if (group >= c->Handles.size() && !addHandle(c).ok()) return;
  c->SessionHandle.emplace(std::move(origin), group);
  *index = group;
}

Error noResponseError(SharedClient* c, CURLcode rc) {
  if (rc == CURLE_SSL_CACERT_BADFILE && !c->TrustError.ok()) return c->TrustError;
  std::string_view text = c->ErrorBuffer;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  // libcurl 7.88 reports a header line over its 100 KB limit as a bare
  // out-of-memory, which would send a reader looking in the wrong place.
  if (text.empty() && rc == CURLE_OUT_OF_MEMORY) {
    text = "the answer's head is too large to read (or memory ran out)";
  }
  if (text.empty()) text = curl_easy_strerror(rc);
  if (descriptorsExhausted()) {
    return errorf("%.*s (the node has run out of file descriptors)", static_cast<int>(text.size()),
                  text.data());
  }
  return errorf("%.*s", static_cast<int>(text.size()), text.data());
}

Error deadlineError() {
  return errorf("no response within the %llds deadline",
                static_cast<long long>(kRequestTimeout.count()));
}

Error cancelledError() { return errorf("request cancelled: the node is stopping"); }

// Sets up `h` for one request of an exchange: only what differs from its
// last request.
CURLcode setUpRequest(SharedClient* c, Handle* h, const std::string& url, const std::string& proxy,
                      HTTPMethod method, std::string_view body, long timeoutMs) {
  CURL* e = h->Curl.get();
  if (!h->Ready) {
    if (CURLcode rc = setConstantOptions(c, e); rc != CURLE_OK) return rc;
    h->Ready = true;
  }
  CURLcode rc = curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  if (rc == CURLE_OK) rc = curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeoutMs);
  if (rc == CURLE_OK && proxy != h->Proxy) {
    rc = curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
    h->Proxy = proxy;
  }
  if (method == HTTPMethod::Post) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
    if (rc == CURLE_OK) {
      rc = curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    if (rc == CURLE_OK && h->Headers != c->PostHeaders.get()) {
      rc = curl_easy_setopt(e, CURLOPT_HTTPHEADER, c->PostHeaders.get());
      h->Headers = c->PostHeaders.get();
    }
    h->Get = false;
  } else {
    if (rc == CURLE_OK && !h->Get) rc = curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    if (rc == CURLE_OK && h->Headers != c->GetHeaders.get()) {
      rc = curl_easy_setopt(e, CURLOPT_HTTPHEADER, c->GetHeaders.get());
      h->Headers = c->GetHeaders.get();
    }
    h->Get = true;
  }
  return rc;
}

// Runs the transfer on the attached handle until `until` says stop, it
// ends, `limit` passes, or the stop arrives (`cancelled`).
template <typename Until>
Error runTransfer(SharedClient* c, Context* ctx, Clock::time_point limit, Until until, CURLcode* rc,
                  bool* cancelled) {
  CURLM* m = c->Multi.get();
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) return errorf("the HTTP client failed: %s", curl_multi_strerror(mc));
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == c->Attached->Curl.get()) {
        *rc = msg->data.result;
        c->Current.TransferDone = true;
      }
    }
    if (c->Current.TransferDone || until()) return Error{};
    const auto left = limit - Clock::now();
    if (left <= Clock::duration::zero()) return Error{};
    const int waitMs = static_cast<int>(
        std::min<Clock::rep>(kPollMs, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
    struct curl_waitfd stop {};
    stop.fd = ctx->StopFD;
    stop.events = CURL_WAIT_POLLIN;
    const bool watchStop = ctx->StopFD >= 0;
    mc = curl_multi_poll(m, watchStop ? &stop : nullptr, watchStop ? 1 : 0, waitMs, nullptr);
    if (mc != CURLM_OK) return errorf("the HTTP client failed: %s", curl_multi_strerror(mc));
    if (stop.revents & CURL_WAIT_POLLIN) {
      ctx->Cancelled = true;
      *cancelled = true;
      return Error{};
    }
  }
}

// Reads what is left of the answer whose head just arrived, dropping it, so
// that libcurl keeps the connection; a body that is too large, or not all
// there within a moment, is cut off with its connection. A stop cuts at once.
void drainAnswer(SharedClient* c, Context* ctx) {
  if (c->Attached == nullptr) return;
  if (!c->Current.TransferDone && !isCancelled(ctx)) {
    const Clock::time_point limit = std::min(c->Current.HeadAt + kMaxDrainTime, c->Deadline);
    CURLcode rc = CURLE_OK;
    bool cancelled = false;
    (void)runTransfer(
        c, ctx, limit, [] { return false; }, &rc, &cancelled);
  }
  closeTransfer(c);
}

// Resolves `location` against `current` into `next`. User info travels
// only with the URL that holds it, or to the same scheme, host and port.
Error resolveRedirect(const std::string& current, const std::string& location, std::string* next) {
  const std::string loc = encodeURLForSending(location);
  const std::string shown = redactURL(loc);
  Error check;
  if (!urlScheme(loc).empty() && checkEndpoint(loc, &check) != EndpointCheck::Ok) {
    return errorf("the redirect to %s can't be followed: %s", shown.c_str(), check.Message.c_str());
  }
  URLHandle from(curl_url());
  URLHandle to(curl_url());
  if (!from || !to) return errorf("the redirect to %s can't be followed", shown.c_str());
  CURLUcode uc = curl_url_set(from.get(), CURLUPART_URL, current.c_str(), 0);
  if (uc == CURLUE_OK) uc = curl_url_set(to.get(), CURLUPART_URL, current.c_str(), 0);
  if (uc == CURLUE_OK) {
    uc = curl_url_set(to.get(), CURLUPART_URL, loc.c_str(), CURLU_NON_SUPPORT_SCHEME);
  }
  if (uc != CURLUE_OK) {
    return errorf("the redirect to %s can't be followed: %s", shown.c_str(), curl_url_strerror(uc));
  }
  const bool sameOrigin =
      sameTextFolded(urlPart(from.get(), CURLUPART_SCHEME), urlPart(to.get(), CURLUPART_SCHEME)) &&
      sameTextFolded(urlPart(from.get(), CURLUPART_HOST), urlPart(to.get(), CURLUPART_HOST)) &&
      sameText(urlPart(from.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT),
               urlPart(to.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT));
  if (sameOrigin && !urlPart(to.get(), CURLUPART_USER)) {
    CurlText user = urlPart(from.get(), CURLUPART_USER);
    CurlText password = urlPart(from.get(), CURLUPART_PASSWORD);
    if (user) curl_url_set(to.get(), CURLUPART_USER, user.get(), 0);
    if (password) curl_url_set(to.get(), CURLUPART_PASSWORD, password.get(), 0);
  }
  CurlText resolved = urlPart(to.get(), CURLUPART_URL);
  if (!resolved) return errorf("the redirect to %s can't be followed", shown.c_str());
  if (checkEndpoint(resolved.get(), &check) != EndpointCheck::Ok) {
    return errorf("the redirect to %s can't be followed: %s", redactURL(resolved.get()).c_str(),
                  check.Message.c_str());
  }
  next->assign(resolved.get());
  return Error{};
}

// Runs the requests of one exchange, starting on handle `index` through
// `firstProxy`; fills `out`. The final answer's transfer stays attached, to
// be drained once logged.
void exchange(SharedClient* c, Context* ctx, HTTPMethod method, const std::string& firstURL,
              const std::string& firstProxy, size_t index, std::string_view body,
              HTTPOutcome* out) {
  std::string url, proxy;  // a redirect's; the first ones are used in place
  const std::string* current = &firstURL;
  const std::string* currentProxy = &firstProxy;
  for (int request = 1;; ++request) {
    closeTransfer(c);
    if (isCancelled(ctx)) {
      out->Err = cancelledError();
      return;
    }
    auto left = c->Deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
      out->Err = deadlineError();
      return;
    }
    long timeoutMs = std::max<long>(
        1, static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
    Handle* h = &c->Handles[index];
    Answer& answer = c->Current;
    answer = Answer{};
    answer.Easy = h->Curl.get();
    c->ErrorBuffer[0] = '\0';
    c->TrustError = Error{};
    CURLcode rc = setUpRequest(c, h, *current, *currentProxy, method, body, timeoutMs);
    if (rc != CURLE_OK) {
      out->Err = noResponseError(c, rc);
      return;
    }
    CURLMcode mc = curl_multi_add_handle(c->Multi.get(), h->Curl.get());
    if (mc != CURLM_OK) {
      out->Err = errorf("the HTTP client failed: %s", curl_multi_strerror(mc));
      return;
    }
    c->Attached = h;
    bool cancelled = false;
    rc = CURLE_OK;
    Error err = runTransfer(
        c, ctx, c->Deadline + kDeadlineSlack, [&] { return answer.HeadDone; }, &rc, &cancelled);
    if (!answer.HeadDone) {
      if (!err.ok()) {
        out->Err = err;
      } else if (cancelled) {
        out->Err = cancelledError();
      } else if (!answer.TransferDone ||
                 (rc == CURLE_OPERATION_TIMEDOUT && c->Deadline - Clock::now() < kDeadlineSlack)) {
        out->Err = deadlineError();
      } else {
        out->Err = noResponseError(c, rc);
      }
      return;
    }
    answer.HeadAt = Clock::now();
    if (!answer.Redirect) {
      out->Responded = true;
      out->Code = answer.Code;
      out->StatusText = statusText(answer.StatusLine, answer.Code);
      return;
    }
    if (request == kMaxRequests) {
      out->Err = errorf("gave up after %d requests, each answered with a redirect", request);
      return;
    }
    std::string next;
    err = resolveRedirect(*current, answer.Location, &next);
    if (!err.ok()) {
      out->Err = err;
      return;
    }
    // The redirect's own body goes first, so that the next request can
    // take the same connection.
    drainAnswer(c, ctx);
    url = std::move(next);
    current = &url;
    // A redirect stays with the handle it came from, as its target is no
    // relay of the set.
    size_t unused;
    placeURL(c, url, /*newOrigin=*/false, &unused, &proxy);
    currentProxy = &proxy;
    if (answer.Code != 307 && answer.Code != 308) method = HTTPMethod::Get;
  }
}

CheckedURL checkURL(SharedClient* c, const std::string& url) {
  CheckedURL checked;
  Error err;
  checked.Check = checkEndpoint(url, &err);
  if (checked.Check != EndpointCheck::Ok) {
    checked.Detail = std::make_unique<std::string>(std::move(err.Message));
    return checked;
  }
  std::string sendable = encodeURLForSending(url);
  if (c != nullptr) {
    size_t index = 0;
    std::string proxy;
    placeURL(c, sendable, /*newOrigin=*/true, &index, &proxy);
    checked.HandleIndex = static_cast<uint32_t>(index);
    if (!proxy.empty()) checked.Proxy = std::make_unique<std::string>(std::move(proxy));
  }
  if (sendable != url) checked.Detail = std::make_unique<std::string>(std::move(sendable));
  return checked;
}

// Returns the checked form of `url`, worked out at its first use.
const CheckedURL& checked(SharedClient* c, const std::string& url, CheckedURL* scratch) {
  auto found = c->Checked.find(url);
  if (found != c->Checked.end()) return found->second;
  *scratch = checkURL(c, url);
  if (c->Checked.size() >= kMaxRememberedURLs) return *scratch;
  return c->Checked.emplace(url, std::move(*scratch)).first->second;
}

}  // namespace

bool httpExchange(Context* ctx, HTTPMethod method, const std::string& url, std::string_view body,
                  std::chrono::steady_clock::time_point start, HTTPOutcome* out, Error* buildErr) {
  *out = HTTPOutcome{};
  *buildErr = Error{};
  SharedClient* c = nullptr;
  Error openErr = openClient(&c);
  CheckedURL scratch;
  if (!openErr.ok()) scratch = checkURL(nullptr, url);
  const CheckedURL& p = openErr.ok() ? checked(c, url, &scratch) : scratch;
  switch (p.Check) {
    case EndpointCheck::BuildError:
      *buildErr = Error{*p.Detail};
      return false;
    case EndpointCheck::SendError:
      out->Err = Error{*p.Detail};
      return true;
    case EndpointCheck::Ok:
      break;
  }
  if (isCancelled(ctx)) {
    out->Err = cancelledError();
    return true;
  }
  if (!openErr.ok()) {
    out->Err = openErr;
    return true;
  }
  c->Deadline = start + kRequestTimeout;
  static const std::string kDirect;
  exchange(c, ctx, method, p.Detail ? *p.Detail : url, p.Proxy ? *p.Proxy : kDirect, p.HandleIndex,
           body, out);
  // Only an answer that arrived is drained; anything else goes now.
  if (!out->Responded) closeTransfer(c);
  return true;
}

void closeAnswer(Context* ctx) {
  if (clientSlot()) drainAnswer(clientSlot().get(), ctx);
}

bool postJSON(Context* ctx, const std::string& endpoint, const JSONMap& payload,
              const std::string& nodeID, const char* label) {
  const auto start = std::chrono::steady_clock::now();
  return postEncodedJSON(ctx, endpoint, encodeMap(payload, JSONLayout::Compact), nodeID, label,
                         start);
}

bool postEncodedJSON(Context* ctx, const std::string& endpoint, std::string_view body,
                     const std::string& nodeID, const char* label,
                     std::chrono::steady_clock::time_point start) {
  const std::string& shown = shownURL(endpoint);
  HTTPOutcome out;
  Error buildErr;
  bool accepted = false;
  if (!httpExchange(ctx, HTTPMethod::Post, endpoint, body, start, &out, &buildErr)) {
    logLine("%s request error for %s: %s", label, shown.c_str(), buildErr.Message.c_str());
  } else if (!out.Responded) {
    logLine("%s outbound error for %s: %s", label, shown.c_str(), out.Err.Message.c_str());
  } else if (out.Code >= 200 && out.Code <= 299) {
    logLine("%s accepted for %s via %s", label, nodeID.c_str(), shown.c_str());
    accepted = true;
  } else {
    logLine("%s rejected for %s on %s: %s", label, nodeID.c_str(), shown.c_str(),
            out.StatusText.c_str());
  }
  // The answer's body is dropped, unread, only once it has been logged.
  closeAnswer(ctx);
  exchangeFinished(ctx);
  return accepted;
}

void sizeConnectionCache(size_t relayCount) {
  const size_t limit = descriptorLimit();
  const size_t room = limit > kReservedDescriptors ? limit - kReservedDescriptors : 1;
  gConnectionCache = std::max<size_t>(1, std::min(std::max(relayCount, kMinConnectionCache), room));
  if (clientSlot()) {
    curl_multi_setopt(clientSlot()->Multi.get(), CURLMOPT_MAXCONNECTS,
                      static_cast<long>(gConnectionCache));
  }
}

}  // namespace tavrin
