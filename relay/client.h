// The process-wide HTTP client that every exchange shares: libcurl's
// handles and caches, what each request is given, and how many descriptors
// its kept connections may take. For the relay client's own files.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/clock_check.h"
#include "common/error.h"
#include "relay/answer.h"
#include "relay/endpoint.h"
#include "relay/exchange.h"
#include "relay/proxy.h"
#include "relay/tls_context.h"

namespace tavrin {

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct HeaderListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Multi = std::unique_ptr<CURLM, MultiDeleter>;
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

// libcurl's global state, set up before any handle and torn down after all.
struct CurlGlobal {
  CURLcode Code;
  CurlGlobal();
  ~CurlGlobal();
  CurlGlobal(const CurlGlobal&) = delete;
  CurlGlobal& operator=(const CurlGlobal&) = delete;
};

// One easy handle and what was last set on it, so that only what changes
// between requests is set again.
struct Handle {
  Easy Curl;
  bool HasConstantOptions = false;
  const curl_slist* HeadersGiven = nullptr;  // the header list last given to it
  bool MethodIsGet = false;                  // its method was last set to GET
  std::string ProxyGiven;                    // the proxy last given to it; "": none
};

// libcurl keeps the TLS sessions in the easy handle, a few per handle, so
// the relay set's HTTPS origins are spread over handles in groups of that
// size: each relay host keeps its session for the next cycle. Members are
// destroyed in reverse order, so libcurl's global state goes last.
struct SharedClient {
  CurlGlobal Global;
  // Given to libcurl and OpenSSL by address, so they outlive the handles.
  TLSState TLS;
  Answer Current;
  char ErrorBuffer[CURL_ERROR_SIZE] = {};
  Error TrustError;                        // why the last TLS connection had no trusted roots
  ClockWarnings ClockSaid;                 // for certificates refused as not yet valid
  std::vector<curl_socket_t> SocketsMade;  // for the request under way, by libcurl

  ProxyRules Proxies;
  EndpointTable Endpoints;
  std::unordered_map<std::string, size_t> SessionHandle;  // HTTPS origin -> handle
  HeaderList PostHeaders;      // User-Agent, "Content-Type: application/json", no "Expect"
  HeaderList GetHeaders;       // User-Agent
  size_t MaxConnections = 0;   // that Requests may keep
  Multi Requests;              // the caches of connections and DNS answers
  std::deque<Handle> Handles;  // never moved: Attached points into it
  Handle* Attached = nullptr;  // in Requests, its last transfer not yet detached
  std::chrono::steady_clock::time_point Deadline;  // of the exchange under way

  ~SharedClient();
};

// Returns the client of the open HTTPClientScope, making it at the first
// call. Before an exchange: when the trusted roots changed (see
// refreshTrustedRoots), every TLS session and kept connection is forgotten
// first. Fails when no scope is open, or libcurl can't start (then the next
// call tries again).
Error openClient(SharedClient** client);

// Returns the open scope's client if it has been made, else null.
SharedClient* madeClient();

// Returns the index of the handle whose TLS sessions the HTTPS origin
// `origin` ("host:port", lower case) shares. An origin not seen before gets
// the handle of its group when `newOrigin`, else the first handle, as does
// every origin should a new handle fail to start.
size_t sessionHandleFor(SharedClient* c, const std::string& origin, bool newOrigin);

// Sets up handle `h` for one request: a POST of `body` or a GET of `url`
// through `proxy` ("" for none), timing out after `timeoutMs`. Sets only
// what differs from the handle's last request.
CURLcode setUpRequest(SharedClient* c, Handle* h, const std::string& url, const std::string& proxy,
                      HTTPMethod method, std::string_view body, long timeoutMs);

// Ends the attached transfer, if any; the caches stay. A transfer that has
// not finished takes its connection with it.
void detachTransfer(SharedClient* c);

// Whether the process has (almost) no descriptor left: libcurl reports a
// failed socket or resolver pair only as a failed connection.
bool descriptorsExhausted();

}  // namespace tavrin
