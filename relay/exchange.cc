#include "relay/exchange.h"

#include <stdlib.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <curl/curl.h>

#include "common/log.h"
#include "relay/status_text.h"
#include "relay/url_check.h"

namespace tavrin {
namespace {

// libcurl limits a TLS handshake only together with name resolution and
// TCP connect, so the handshake's 10 s limit covers all three.
constexpr long kConnectTimeoutMs = 10000;
constexpr long kMaxIdleSeconds = 90;
constexpr size_t kMinConnectionCache = 32;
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

// What the header callback learns about one request's answer.
struct Answer {
  CURL* Easy = nullptr;
  std::string StatusLine;  // of the head being read, line end included
  std::string Location;
  bool LocationSeen = false;
  bool HeadDone = false;  // the head that ends this request's answer arrived
  bool Redirect = false;  // ... and it is a redirect to follow
  int Code = 0;
  bool TransferDone = false;  // libcurl has finished with the request
};

// The process-wide client: one multi handle holding the caches of
// connections, TLS sessions and DNS answers, and one easy handle that every
// request reuses. Members are destroyed in reverse order, so libcurl's
// global state goes last.
struct SharedClient {
  GlobalInit Global;
  std::unique_ptr<CURLM, MultiDeleter> Multi;
  std::unique_ptr<CURL, EasyDeleter> Easy;
  HeaderList PostHeaders;  // "Content-Type: application/json", no "Expect"
  bool Attached = false;   // Easy is in Multi (its last transfer not yet closed)
  // Given to libcurl by address, so they live as long as the handle.
  Answer Current;
  char ErrorBuffer[CURL_ERROR_SIZE] = {};

  ~SharedClient() {
    if (Attached) curl_multi_remove_handle(Multi.get(), Easy.get());
  }
};

size_t gConnectionCache = kMinConnectionCache;

std::unique_ptr<SharedClient>& clientSlot() {
  static std::unique_ptr<SharedClient> slot;
  return slot;
}

Error openClient(SharedClient** out) {
  std::unique_ptr<SharedClient>& slot = clientSlot();
  if (!slot) {
    auto c = std::make_unique<SharedClient>();
    if (c->Global.RC != CURLE_OK) {
      return errorf("the HTTP client could not start: %s", curl_easy_strerror(c->Global.RC));
    }
    c->Multi.reset(curl_multi_init());
    c->Easy.reset(curl_easy_init());
    // An empty "Expect:" keeps libcurl from waiting for "100 Continue" before
    // a large body.
    curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/json");
    c->PostHeaders.reset(list);
    if (list != nullptr) list = curl_slist_append(list, "Expect:");
    if (!c->Multi || !c->Easy || list == nullptr) return errorf("the HTTP client could not start");
    curl_multi_setopt(c->Multi.get(), CURLMOPT_MAXCONNECTS, static_cast<long>(gConnectionCache));
    slot = std::move(c);
  }
  *out = slot.get();
  return Error{};
}

// Ends the last transfer, if one is still attached, and forgets every option
// it was given; the caches stay.
void closeTransfer(SharedClient* c) {
  if (c->Attached) {
    curl_multi_remove_handle(c->Multi.get(), c->Easy.get());
    c->Attached = false;
  }
  curl_easy_reset(c->Easy.get());
}

void closeLastAnswer() {
  if (clientSlot()) closeTransfer(clientSlot().get());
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
// the transfer goes on only when no body follows, so that a body is never
// read (libcurl would even read a redirect's body to keep its connection)
// and the connection is kept only when nothing is left unread on it.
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
    const bool bodiless = code == 204 || code == 304 || length == 0;
    return bodiless ? len : 0;
  }
  std::string_view value;
  if (!a->LocationSeen && headerValue(line, "location", &value)) {
    a->Location.assign(value);
    a->LocationSeen = true;
  }
  return len;
}

// Only reached if a body slips past the header callback: refuse it.
size_t onBody(char*, size_t, size_t, void*) { return 0; }

Error noResponseError(CURLcode rc, const char* detail) {
  std::string_view text = detail;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  // libcurl 7.88 reports a header line over its 100 KB limit as a bare
  // out-of-memory, which would send a reader looking in the wrong place.
  if (text.empty() && rc == CURLE_OUT_OF_MEMORY) {
    text = "the answer's head is too large to read (or memory ran out)";
  }
  if (text.empty()) text = curl_easy_strerror(rc);
  return errorf("%.*s", static_cast<int>(text.size()), text.data());
}

Error deadlineError() {
  return errorf("no response within the %llds deadline",
                static_cast<long long>(kRequestTimeout.count()));
}

Error cancelledError() { return errorf("request cancelled: the node is stopping"); }

// Sets up the easy handle for one request of an exchange.
CURLcode setUpRequest(SharedClient* c, const std::string& url, HTTPMethod method,
                      std::string_view body, long timeoutMs) {
  CURL* e = c->Easy.get();
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, option, value);
  };
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_ERRORBUFFER, c->ErrorBuffer);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_QUICK_EXIT, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_PATH_AS_IS, 1L);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  set(CURLOPT_TIMEOUT_MS, timeoutMs);
  set(CURLOPT_MAXAGE_CONN, kMaxIdleSeconds);
  set(CURLOPT_HEADERFUNCTION, onHeader);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&c->Current));
  set(CURLOPT_WRITEFUNCTION, onBody);
  // libcurl ignores these variables itself. Without SSL_CERT_DIR the
  // compiled-in CA path is dropped: with it set, the bundle would be parsed
  // again for every new TLS connection.
  const char* caFile = getenv("SSL_CERT_FILE");
  if (caFile != nullptr && *caFile != '\0') set(CURLOPT_CAINFO, caFile);
  const char* caDir = getenv("SSL_CERT_DIR");
  set(CURLOPT_CAPATH, caDir != nullptr && *caDir != '\0' ? caDir : nullptr);
  if (method == HTTPMethod::Post) {
    set(CURLOPT_POSTFIELDS, body.data());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    set(CURLOPT_HTTPHEADER, c->PostHeaders.get());
  } else {
    set(CURLOPT_HTTPGET, 1L);
  }
  return rc;
}

// Runs the transfer set up on the easy handle until its answer's head is
// decided, it ends, or the stop arrives (`cancelled`).
Error runTransfer(SharedClient* c, Context* ctx, CURLcode* rc, bool* cancelled) {
  CURLM* m = c->Multi.get();
  CURLMcode mc = curl_multi_add_handle(m, c->Easy.get());
  if (mc != CURLM_OK) return errorf("the HTTP client failed: %s", curl_multi_strerror(mc));
  c->Attached = true;
  for (;;) {
    int running = 0;
    mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) return errorf("the HTTP client failed: %s", curl_multi_strerror(mc));
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == c->Easy.get()) {
        *rc = msg->data.result;
        c->Current.TransferDone = true;
      }
    }
    if (c->Current.TransferDone || c->Current.HeadDone) return Error{};
    struct curl_waitfd stop {};
    stop.fd = ctx->StopFD;
    stop.events = CURL_WAIT_POLLIN;
    const bool watchStop = ctx->StopFD >= 0;
    mc = curl_multi_poll(m, watchStop ? &stop : nullptr, watchStop ? 1 : 0, kPollMs, nullptr);
    if (mc != CURLM_OK) return errorf("the HTTP client failed: %s", curl_multi_strerror(mc));
    if (stop.revents & CURL_WAIT_POLLIN) {
      ctx->Cancelled = true;
      *cancelled = true;
      return Error{};
    }
  }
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

// Runs the requests of one exchange; fills `out`.
void exchange(SharedClient* c, Context* ctx, HTTPMethod method, std::string url,
              std::string_view body, std::chrono::steady_clock::time_point deadline,
              HTTPOutcome* out) {
  for (int request = 1;; ++request) {
    closeTransfer(c);
    if (isCancelled(ctx)) {
      out->Err = cancelledError();
      return;
    }
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      out->Err = deadlineError();
      return;
    }
    long timeoutMs = std::max<long>(
        1, static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
    Answer& answer = c->Current;
    answer = Answer{};
    answer.Easy = c->Easy.get();
    c->ErrorBuffer[0] = '\0';
    CURLcode rc = setUpRequest(c, url, method, body, timeoutMs);
    if (rc != CURLE_OK) {
      out->Err = noResponseError(rc, c->ErrorBuffer);
      return;
    }
    bool cancelled = false;
    rc = CURLE_OK;
    Error err = runTransfer(c, ctx, &rc, &cancelled);
    if (!answer.HeadDone) {
      if (!err.ok()) {
        out->Err = err;
      } else if (cancelled) {
        out->Err = cancelledError();
      } else if (rc == CURLE_OPERATION_TIMEDOUT &&
                 deadline - std::chrono::steady_clock::now() < kDeadlineSlack) {
        out->Err = deadlineError();
      } else {
        out->Err = noResponseError(rc, c->ErrorBuffer);
      }
      return;
    }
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
    err = resolveRedirect(url, answer.Location, &next);
    if (!err.ok()) {
      out->Err = err;
      return;
    }
    url = std::move(next);
    if (answer.Code != 307 && answer.Code != 308) method = HTTPMethod::Get;
  }
}

}  // namespace

bool httpExchange(Context* ctx, HTTPMethod method, const std::string& url, std::string_view body,
                  std::chrono::steady_clock::time_point start, HTTPOutcome* out, Error* buildErr) {
  *out = HTTPOutcome{};
  *buildErr = Error{};
  Error check;
  switch (checkEndpoint(url, &check)) {
    case EndpointCheck::BuildError:
      *buildErr = check;
      return false;
    case EndpointCheck::SendError:
      out->Err = check;
      return true;
    case EndpointCheck::Ok:
      break;
  }
  if (isCancelled(ctx)) {
    out->Err = cancelledError();
    return true;
  }
  SharedClient* c = nullptr;
  Error err = openClient(&c);
  if (!err.ok()) {
    out->Err = err;
    return true;
  }
  exchange(c, ctx, method, encodeURLForSending(url), body, start + kRequestTimeout, out);
  // A finished transfer stays attached until its answer is logged; one cut
  // short might still reach for `body`, so it goes now.
  if (!c->Current.TransferDone) closeTransfer(c);
  return true;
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
  const std::string shown = redactURL(endpoint);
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
  // The answer is closed, unread, only once it has been logged.
  closeLastAnswer();
  exchangeFinished(ctx);
  return accepted;
}

void sizeConnectionCache(size_t relayCount) {
  gConnectionCache = std::max(relayCount, kMinConnectionCache);
  if (clientSlot()) {
    curl_multi_setopt(clientSlot()->Multi.get(), CURLMOPT_MAXCONNECTS,
                      static_cast<long>(gConnectionCache));
  }
}

}  // namespace tavrin
