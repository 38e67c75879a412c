// The benchmark's floor: the requests of one node cycle and nothing else.
// For each relay a register POST and, when it got a 2xx, a heartbeat POST;
// then a mailbox GET for each relay. One easy handle is reused throughout,
// with the node's transfer options, and bodies of the node's sizes made up
// in advance: no log, no JSON building, no signing, no status file. Answer
// bodies are read to their end and dropped, as a keep-alive client does, so
// that the connection stays usable.
//
// Usage: bench_floor RELAYS REGISTER_BYTES HEARTBEAT_BYTES NODE_ID
//   RELAYS is a comma-separated list of base URLs. The CA bundle comes from
//   SSL_CERT_FILE and the hashed CA folder from SSL_CERT_DIR, as for the node.
// Protocol with the harness: "ready" on standard output once the handle is
// made, "done REGISTER HEARTBEAT MAILBOX RETRIES" (the counts of 2xx answers,
// and of requests sent again, see sendRequest) after the last request of a
// round. Then it reads standard input: a line "again" starts another round
// on the same handle (its connections and TLS sessions kept); at the end of
// input it exits, 0 when every answer of every round was a 2xx. Until then
// its memory can be read.

#include <curl/curl.h>
#include <stdio.h>
#include <stdlib.h>

#include <charconv>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "build_version.h"  // generated: TAVRIN_VERSION

namespace tavrin {
namespace {

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using UniqueCurl = std::unique_ptr<CURL, CurlDeleter>;
using UniqueSlist = std::unique_ptr<curl_slist, SlistDeleter>;

// Libcurl's global state, set up once and torn down last.
struct CurlGlobal {
  CURLcode Code = curl_global_init(CURL_GLOBAL_DEFAULT);
  ~CurlGlobal() {
    if (Code == CURLE_OK) curl_global_cleanup();
  }
};

size_t discardBody(char*, size_t size, size_t count, void*) { return size * count; }

std::vector<std::string> splitRelays(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool parseSize(const char* text, size_t* out) {
  std::string_view s(text);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size();
}

// A JSON object of exactly `bytes` bytes (at least 10): {"pad":"xxx..."}.
std::string paddedBody(size_t bytes) {
  std::string body = "{\"pad\":\"";
  body.append(bytes - body.size() - 2, 'x');
  body += "\"}";
  return body;
}

// Sets what stays the same for every request of the run: the options the
// node sets on its own handle.
void setCommonOptions(CURL* h, size_t relayCount) {
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discardBody);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // The node follows redirects itself; the relay here never sends one.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 15000L);
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, 90L);
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, static_cast<long>(relayCount < 5 ? 5 : relayCount));
  const char* bundle = getenv("SSL_CERT_FILE");
  if (bundle != nullptr && *bundle != '\0') curl_easy_setopt(h, CURLOPT_CAINFO, bundle);
  const char* folder = getenv("SSL_CERT_DIR");
  curl_easy_setopt(h, CURLOPT_CAPATH, folder != nullptr && *folder != '\0' ? folder : nullptr);
}

// What the header callback saw of the current request's answer.
struct Head {
  CURL* Easy = nullptr;
  bool Done = false;  // a final (non-1xx) head ended
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  const size_t len = size * count;
  std::string_view line(data, len);
  if (line == "\r\n" || line == "\n") {
    Head* head = static_cast<Head*>(user);
    long code = 0;
    curl_easy_getinfo(head->Easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) head->Done = true;
  }
  return len;
}

// Sends one request on the reused handle; true when the answer was a 2xx.
// A transfer error after a complete 2xx head (an HTTP/2 server may reset
// the stream of a POST it answered early) still counts as answered; an
// error before any head does not, whatever status the handle still holds
// from the request before. A server may close an idle connection just as
// it is taken up again, and libcurl 7.88 then fails a POST with "Failed
// sending data to the peer" instead of trying again: a keep-alive client
// tries once more (counted in `retries`), which takes a new connection.
bool sendRequest(CURL* h, Head* head, const std::string& url, const std::string* body,
                 curl_slist* postHeaders, curl_slist* getHeaders, size_t* retries) {
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  if (body != nullptr) {
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, postHeaders);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, getHeaders);
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  CURLcode rc = CURLE_OK;
  for (int attempt = 1;; ++attempt) {
    head->Done = false;
    rc = curl_easy_perform(h);
    const bool stale = rc == CURLE_SEND_ERROR || rc == CURLE_RECV_ERROR || rc == CURLE_GOT_NOTHING;
    if (head->Done || attempt == 2 || !stale) break;
    ++*retries;
  }
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  if (head->Done && code >= 200 && code <= 299) return true;
  static int told = 0;  // a few are enough to see why; the harness reads them at the end
  if (told++ < 10) {
    fprintf(stderr, "%s: %s, status %ld\n", url.c_str(), curl_easy_strerror(rc), code);
  }
  return false;
}

struct RoundCounts {
  size_t Registered = 0, Beaten = 0, Polled = 0, Retried = 0;
};

RoundCounts runRound(CURL* h, Head* head, const std::vector<std::string>& relays,
                     const std::string& nodeID, const std::string& registerBody,
                     const std::string& heartbeatBody, curl_slist* postHeaders,
                     curl_slist* getHeaders) {
  RoundCounts n;
  for (const std::string& base : relays) {
    if (!sendRequest(h, head, base + "/api/nodes/register", &registerBody, postHeaders, getHeaders,
                     &n.Retried)) {
      continue;
    }
    ++n.Registered;
    if (sendRequest(h, head, base + "/api/nodes/heartbeat", &heartbeatBody, postHeaders, getHeaders,
                    &n.Retried)) {
      ++n.Beaten;
    }
  }
  for (const std::string& base : relays) {
    if (sendRequest(h, head, base + "/mailbox?name=" + nodeID, nullptr, postHeaders, getHeaders,
                    &n.Retried)) {
      ++n.Polled;
    }
  }
  return n;
}

int run(int argc, char** argv) {
  size_t registerBytes = 0, heartbeatBytes = 0;
  if (argc != 5 || !parseSize(argv[2], &registerBytes) || !parseSize(argv[3], &heartbeatBytes) ||
      registerBytes < 10 || heartbeatBytes < 10) {
    fprintf(stderr, "usage: %s RELAYS REGISTER_BYTES HEARTBEAT_BYTES NODE_ID\n", argv[0]);
    return 2;
  }
  const std::vector<std::string> relays = splitRelays(argv[1]);
  const std::string nodeID = argv[4];
  const std::string registerBody = paddedBody(registerBytes);
  const std::string heartbeatBody = paddedBody(heartbeatBytes);

  CurlGlobal global;
  if (global.Code != CURLE_OK) {
    fprintf(stderr, "curl_global_init: %s\n", curl_easy_strerror(global.Code));
    return 1;
  }
  UniqueCurl handle(curl_easy_init());
  // The node's headers: its User-Agent on every request; on a POST also its
  // Content-Type, and an empty "Expect:".
  constexpr const char* kUserAgent = "User-Agent: tavrinnode/" TAVRIN_VERSION;
  UniqueSlist headers(curl_slist_append(nullptr, kUserAgent));
  if (headers && (curl_slist_append(headers.get(), "Content-Type: application/json") == nullptr ||
                  curl_slist_append(headers.get(), "Expect:") == nullptr)) {
    headers.reset();
  }
  UniqueSlist getHeaders(curl_slist_append(nullptr, kUserAgent));
  if (!handle || !headers || !getHeaders) {
    fprintf(stderr, "out of memory\n");
    return 1;
  }
  CURL* h = handle.get();
  setCommonOptions(h, relays.size());
  Head head;
  head.Easy = h;
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, static_cast<void*>(&head));
  printf("ready\n");
  fflush(stdout);

  const size_t n = relays.size();
  bool allAnswered = true;
  char line[256];
  do {
    const RoundCounts got = runRound(h, &head, relays, nodeID, registerBody, heartbeatBody,
                                     headers.get(), getHeaders.get());
    printf("done %zu %zu %zu %zu\n", got.Registered, got.Beaten, got.Polled, got.Retried);
    fflush(stdout);
    allAnswered = allAnswered && got.Registered == n && got.Beaten == n && got.Polled == n;
    // Anything but "again" (or the end of input) only waits for the end.
    while (fgets(line, sizeof line, stdin) != nullptr && std::string_view(line) != "again\n") {
    }
  } while (!feof(stdin) && !ferror(stdin));
  return allAnswered ? 0 : 1;
}

}  // namespace
}  // namespace tavrin

int main(int argc, char** argv) { return tavrin::run(argc, argv); }
